// The ParakeetEncoderBench network exported to ONNX (parakeet_encoder_torch.py --export) in
// ONNX Runtime, the runtime most CPU speech toolkits ship: seconds per 15 s window at each
// thread count, one JSON line per figure.
//   node parakeet_encoder_ort.mjs --model encoder.onnx --references tools/reference --threads 1,2,8 --runs 3
// --references is the folder whose node_modules hold onnxruntime-node (its lockfile pins it).
import { join } from 'node:path';
import { createRequire } from 'node:module';

const options = { threads: '1,2,8', runs: '3' };
for (let i = 2; i + 1 < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const require = createRequire(join(options.references, 'package.json'));
const ort = require('onnxruntime-node');
const version = require('onnxruntime-node/package.json').version;

const MELS = 128, FRAMES = 1501;
const mel = new Float32Array(MELS * FRAMES);
for (let k = 0; k < mel.length; ++k) mel[k] = ((k * 7919) % 2000) / 1000 - 1;
const feeds = { mel: new ort.Tensor('float32', mel, [1, MELS, FRAMES]) };

for (const threads of options.threads.split(',').map(Number)) {
  const created = process.hrtime.bigint();
  const session = await ort.InferenceSession.create(options.model, {
    intraOpNumThreads: threads, interOpNumThreads: 1, executionMode: 'sequential', graphOptimizationLevel: 'all',
  });
  const sessionSeconds = Number(process.hrtime.bigint() - created) / 1e9;
  for (let k = 0; k < 2; ++k) await session.run(feeds); // warm-up: allocations and kernel choice
  const times = [];
  for (let run = 0; run < Number(options.runs); ++run) {
    const started = process.hrtime.bigint();
    await session.run(feeds);
    times.push(Number(process.hrtime.bigint() - started) / 1e9);
  }
  await session.release();
  times.sort((a, b) => a - b);
  console.log(JSON.stringify({
    what: `onnxruntime ${version} fp32 encoder window, ${threads} threads`, value: Number(times[0].toFixed(4)), unit: 's',
    threads, worst: Number(times[times.length - 1].toFixed(4)), runs: times.length, session_seconds: Number(sessionSeconds.toFixed(3)),
  }));
}
