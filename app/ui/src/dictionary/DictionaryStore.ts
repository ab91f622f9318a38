// Rule changes and the replay that brings stored transcripts in line with them.
import { executeWrite, getDatabase, type SqlValue } from "../db/LibraryDatabase";
import { nowIso } from "../db/time";
import { parameters } from "../meetings/TranscriptEdit";
import { compileRules, validateRules, type DictionaryRule, type RuleInput } from "./DictionaryRules";
import { fold } from "./Folding";
import { fullReplay, planTargetedReplay, readyMeetings, type ReplayCounts, type ReplayProgress } from "./DictionaryReplay";

export interface ReplayResult extends ReplayCounts {
  readyIds: number[];
}

export async function listRules(): Promise<DictionaryRule[]> {
  const db = await getDatabase();
  const rows = await db.select<{
    id: number;
    source: string;
    replacement: string;
    normalized_source: string;
    created_at: string;
    updated_at: string;
  }>("SELECT id, source, replacement, normalized_source, created_at, updated_at FROM dictionary_rules ORDER BY id");
  return rows.map((row) => ({
    id: row.id,
    source: row.source,
    replacement: row.replacement,
    normalizedSource: row.normalized_source,
    createdAt: row.created_at,
    updatedAt: row.updated_at,
  }));
}

/** The insert of a rule; `now` is the placeholder of the current time. */
export function ruleInsert(rule: RuleInput, param: (value: SqlValue) => string, now: string): string {
  return `INSERT INTO dictionary_rules (source, replacement, normalized_source, created_at, updated_at)
    VALUES (${param(rule.source)}, ${param(rule.replacement)}, ${param(fold(rule.source))}, ${now}, ${now});`;
}

async function changeOneRule(
  rules: RuleInput[],
  changedSources: string[],
  ruleStatement: (param: (value: SqlValue) => string, now: string) => string,
  progress?: ReplayProgress,
): Promise<ReplayResult> {
  const compiled = compileRules(rules);
  const time = nowIso();
  const { values, param } = parameters([time]);
  const statement = ruleStatement(param, "$1");
  const plan = await planTargetedReplay(changedSources, compiled, { param, now: time, progress });
  await executeWrite(await getDatabase(), [statement, ...plan.statements], values);
  return { ...plan.counts, readyIds: await readyMeetings(plan.meetingIds) };
}

/** Adds a rule, or changes the rule `id`, and replays the segments it can affect. */
export async function saveRule(rule: RuleInput, id?: number, progress?: ReplayProgress): Promise<ReplayResult> {
  const current = await listRules();
  if (id === undefined) {
    const [added] = validateRules([rule]);
    return changeOneRule([...current, added], [added.source], (param, now) => ruleInsert(added, param, now), progress);
  }
  const old = current.find((candidate) => candidate.id === id);
  if (old === undefined) throw new Error("Dictionary rule no longer exists.");
  const [changed] = validateRules([rule]);
  const next = current.map((candidate) => (candidate.id === id ? changed : candidate));
  return changeOneRule(
    next,
    [old.source, changed.source],
    (param, now) =>
      `UPDATE dictionary_rules SET source = ${param(changed.source)}, replacement = ${param(changed.replacement)},
        normalized_source = ${param(fold(changed.source))}, updated_at = ${now} WHERE id = ${param(id)};`,
    progress,
  );
}

export async function deleteRule(id: number, progress?: ReplayProgress): Promise<ReplayResult> {
  const current = await listRules();
  const old = current.find((candidate) => candidate.id === id);
  if (old === undefined) throw new Error("Dictionary rule no longer exists.");
  return changeOneRule(
    current.filter((candidate) => candidate.id !== id),
    [old.source],
    (param) => `DELETE FROM dictionary_rules WHERE id = ${param(id)};`,
    progress,
  );
}

/** Replaces every rule and re-derives the whole library. */
export async function replaceRules(
  rules: readonly RuleInput[],
  progress?: (completed: number, total: number) => void,
): Promise<ReplayResult> {
  const valid = validateRules(rules);
  const { values, param } = parameters([]);
  const statements = ["DELETE FROM dictionary_rules;"];
  for (const rule of valid) {
    const now = param(nowIso());
    statements.push(ruleInsert(rule, param, now));
  }
  const plan = await fullReplay(statements, values, compileRules(valid), progress);
  return { ...plan.counts, readyIds: await readyMeetings(plan.meetingIds) };
}
