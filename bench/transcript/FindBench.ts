// Find in transcript over a long meeting (30,000 segments, some hours of talk), typed a
// letter at a time, in several scripts. The first letter folds every segment once (again
// whenever the transcript's rows are rebuilt); later letters search what was folded. As
// reference, in the same run, the time Intl.Segmenter takes to read every segment and
// nothing else: the least that the first letter would cost if every text were read by
// graphemes, without the quick reading of text whose code points each stand alone.
// BENCH_SEGMENTS sets the number of segments.
import type { SegmentRow } from "../../app/ui/src/meetings/types";
import { findMatches } from "../../app/ui/src/transcript/FindMatches";
import { viewSegment, type ViewBlock, type ViewSegment } from "../../app/ui/src/transcript/TranscriptModel";

const SEGMENTS = Number(process.env.BENCH_SEGMENTS ?? 30000);
const RUNS = 5;
const FRAME_MS = 1000 / 60;

// Words of each script, and a query typed in it.
const scripts: Record<string, { words: string; query: string }> = {
  english: {
    words: "budget review roadmap launch customer pricing hiring design release planning metrics feedback the and we should then next call about with for this that",
    query: "review",
  },
  german: { words: "Straße Besprechung Größe über müssen Haushalt Prüfung Kunden Entwurf wir sollten dann nächste Woche und der die das", query: "größe" },
  hindi: { words: "किताब पढ़ो बैठक बजट समीक्षा ग्राहक कीमत योजना टीम अगला सप्ताह और हम को की है", query: "समीक्षा" },
  chinese: { words: "会议 记录 预算 审查 客户 价格 设计 发布 计划 团队 下周 我们 应该 然后", query: "预算审查" },
  korean: { words: "회의 기록 예산 검토 고객 가격 설계 출시 계획 팀 다음 주 우리는 그리고", query: "예산 검토" },
  thai: { words: "การประชุม งบประมาณ ทบทวน ลูกค้า ราคา ออกแบบ เปิดตัว แผน ทีม สัปดาห์หน้า เรา ควร และ", query: "งบประมาณ" },
  emoji: { words: "budget review 👍🏽 launch customer 🇩🇪 pricing hiring design release planning team the and we 🎉 then", query: "launch" },
};

function transcript(words: string[]): ViewBlock[] {
  let x = 7;
  const next = () => (x = (x * 1103515245 + 12345) & 0x7fffffff) >>> 8;
  const blocks: ViewBlock[] = [];
  for (let id = 1; id <= SEGMENTS; id++) {
    const text = Array.from({ length: 8 + (next() % 14) }, () => words[next() % words.length]).join(" ");
    const row = { id, text, words: null, deleted_at: null } as unknown as SegmentRow;
    const segment = viewSegment(row);
    if ((id - 1) % 10 === 0) blocks.push({ id, start: id, name: "Ana", track: "system", segments: [], paragraphs: [], allDeleted: false });
    blocks[blocks.length - 1].segments.push(segment);
  }
  return blocks;
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const round = (value: number) => Math.round(value * 100) / 100;

function segmenting(segments: ViewSegment[]): number {
  const graphemes = new Intl.Segmenter(undefined, { granularity: "grapheme" });
  let count = 0;
  for (const segment of segments) for (const _ of graphemes.segment(segment.display.text)) count++;
  return count;
}

export function main(): void {
  for (const [script, { words, query }] of Object.entries(scripts)) {
    const first: number[] = [];
    const later: number[] = [];
    const alone: number[] = [];
    let characters = 0;
    let matches = 0;
    for (let run = 0; run < RUNS; run++) {
      // New rows each run, as when a meeting is opened: nothing of them is folded yet.
      const blocks = transcript(words.split(" "));
      characters = blocks.reduce((sum, block) => sum + block.segments.reduce((n, segment) => n + segment.display.text.length, 0), 0);
      for (let typed = 1; typed <= query.length; typed++) {
        const start = performance.now();
        matches = findMatches(blocks, query.slice(0, typed)).length;
        (typed === 1 ? first : later).push(performance.now() - start);
      }
      const start = performance.now();
      segmenting(blocks.flatMap((block) => block.segments));
      alone.push(performance.now() - start);
    }
    const extra = { script, segments: SEGMENTS, characters, matches };
    console.log(
      JSON.stringify({
        what: "find_first_letter",
        value: round(median(first)),
        unit: "ms",
        reference_segmenting_ms: round(median(alone)),
        first_run_ms: round(first[0]),
        ...extra,
      }),
    );
    console.log(JSON.stringify({ what: "find_later_letter", value: round(median(later)), unit: "ms", reference_frame_ms: round(FRAME_MS), ...extra }));
  }
}
