// Runs a Silero chunk wrapper (tools/onnx-import/silero_chunk.py) in ONNX Runtime over a track,
// one thread, as the reference the model runtime is compared with.
//   node silero_reference.mjs WRAPPER.onnx TRACK.f32 OUT.bin
//     TRACK.f32: 16 kHz mono float32 samples. Every whole 4096-sample chunk runs once, with the
//     64 samples before it as context (zeros before the first) and the state the chunk before
//     left (zeros at first). OUT.bin: per chunk the probability, then the 128 hidden and the
//     128 cell values, float32.
//   node silero_reference.mjs WRAPPER.onnx TRACK.f32 --bench
//     Prints one JSON line: the median wall time per chunk over the track, in milliseconds.
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const ort = require('onnxruntime-node');

const CHUNK = 4096, CONTEXT = 64, HIDDEN = 128;
const [wrapperPath, trackPath, outPath] = process.argv.slice(2);
const bytes = readFileSync(trackPath);
const track = new Float32Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 4));
const chunks = Math.floor(track.length / CHUNK);

const session = await ort.InferenceSession.create(wrapperPath, {
  intraOpNumThreads: 1, interOpNumThreads: 1, executionMode: 'sequential', graphOptimizationLevel: 'all',
});

let hidden = new Float32Array(HIDDEN), cell = new Float32Array(HIDDEN);
const out = new Float32Array(chunks * (1 + 2 * HIDDEN));
const times = [];
for (let k = 0; k < chunks; ++k) {
  const audio = new Float32Array(CONTEXT + CHUNK);
  if (k > 0) audio.set(track.subarray(k * CHUNK - CONTEXT, k * CHUNK), 0);
  audio.set(track.subarray(k * CHUNK, (k + 1) * CHUNK), CONTEXT);
  const started = process.hrtime.bigint();
  const result = await session.run({
    audio_input: new ort.Tensor('float32', audio, [1, CONTEXT + CHUNK]),
    hidden_state: new ort.Tensor('float32', hidden, [1, HIDDEN]),
    cell_state: new ort.Tensor('float32', cell, [1, HIDDEN]),
  });
  times.push(Number(process.hrtime.bigint() - started) / 1e6);
  hidden = Float32Array.from(result.new_hidden_state.data);
  cell = Float32Array.from(result.new_cell_state.data);
  const at = k * (1 + 2 * HIDDEN);
  out[at] = result.vad_output.data[0];
  out.set(hidden, at + 1);
  out.set(cell, at + 1 + HIDDEN);
}

if (outPath === '--bench') {
  times.sort((a, b) => a - b);
  console.log(JSON.stringify({ chunks, median_ms: times[Math.floor(times.length / 2)] }));
} else {
  writeFileSync(outPath, Buffer.from(out.buffer));
}
