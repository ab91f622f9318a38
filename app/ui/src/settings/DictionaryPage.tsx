// The Dictionary page of the settings: the rules, found, grouped by letter in a long list,
// edited in a modal, and exchanged with a file in the export directory.
import { counted } from "../shared/counted";
import { useId, useMemo, useRef, useState } from "react";
import { errorText } from "../shared/errors";
import { exportDictionary, importDictionary } from "../dictionary/DictionaryFiles";
import type { DictionaryRule } from "../dictionary/DictionaryRules";
import { deleteRule, saveRule, type ReplayResult } from "../dictionary/DictionaryStore";
import { reexportStale, writeExports } from "../exports/Exports";
import { DictionaryRuleForm } from "../meetings/detail/DictionaryRuleForm";
import { runMeetingOperation } from "../meetings/MeetingOperation";
import type { CommandRegistry } from "../shortcuts/CommandRegistry";
import { ConfirmDialog } from "../ui/ConfirmDialog";
import { ModalShell } from "../ui/ModalShell";
import { filterRules, groupRules, LONG_LIST_RULES, ruleCountText } from "./DictionaryIndex";
import { DictionaryLetterIndex } from "./DictionaryLetterIndex";
import { Button } from "../ui/Button";

export const dictionarySummary = (result: Pick<ReplayResult, "words" | "segments" | "meetings">): string =>
  result.words === 0 ? "No matches yet" : `Replaced ${counted(result.words, "word")} in ${counted(result.segments, "segment")} across ${counted(result.meetings, "meeting")}`;

const groupId = (letter: string) => `dictionary-group-${letter === "#" ? "other" : letter === "0–9" ? "digits" : letter}`;

export interface DictionaryPageProps {
  rules: readonly DictionaryRule[];
  reloadRules(): Promise<void>;
  busy: boolean;
  setBusy(busy: boolean): void;
  onChanged(): void;
  setPageError(error: string | null): void;
  registry?: CommandRegistry | null;
}

export function DictionaryPage({ rules, reloadRules, busy, setBusy, onChanged, setPageError, registry = null }: DictionaryPageProps) {
  const headingId = useId();
  const [find, setFind] = useState("");
  const [editing, setEditing] = useState<"new" | DictionaryRule | null>(null);
  const [editorError, setEditorError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<DictionaryRule | null>(null);
  const [notice, setNotice] = useState("");
  const [progress, setProgress] = useState<{ completed: number; total: number; message?: string } | null>(null);
  // The button that opened the editor or the confirmation gets the focus back.
  const opener = useRef<HTMLElement | null>(null);
  // The editor opens with the focus in its first field.
  const firstField = useMemo(() => ({ get current() { return document.getElementById("rule-heard-as"); } }), []);
  const filtering = find.trim() !== "";
  const shown = useMemo(() => filterRules(rules, find), [rules, find]);
  const longList = rules.length >= LONG_LIST_RULES;
  const groups = useMemo(() => (longList ? groupRules(shown) : []), [longList, shown]);

  const open = (element: HTMLElement, then: () => void) => {
    opener.current = element;
    then();
  };
  const returnFocus = () =>
    requestAnimationFrame(() => {
      const target = opener.current?.isConnected ? opener.current : document.getElementById("settings-heading");
      target?.focus();
    });
  const closeEditor = () => {
    setEditing(null);
    returnFocus();
  };
  const closeConfirmation = () => {
    setConfirming(null);
    returnFocus();
  };

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setNotice("");
    setProgress(null);
    try {
      await work();
    } finally {
      setBusy(false);
      setProgress(null);
    }
  };
  const replayProgress = (completed: number, total: number, phase: "scan" | "replay") =>
    setProgress({
      completed,
      total,
      message: `${phase === "replay" ? "Rebuilding" : "Scanning"} ${completed.toLocaleString()} of ${total.toLocaleString()} ${phase === "replay" ? "matching segments" : "transcript segments"}`,
    });
  // A rule saved or deleted: its transcripts are rewritten, then the ready meetings' notes.
  const applyRuleChange = (change: () => Promise<ReplayResult>, done: () => void, failed: (message: string) => void) =>
    run(async () => {
      try {
        const result = await runMeetingOperation(change);
        await reloadRules();
        await writeExports(result.readyIds);
        onChanged();
        setNotice(dictionarySummary(result));
        done();
      } catch (error) {
        failed(errorText(error));
      }
    });
  const save = (rule: { source: string; replacement: string }) =>
    applyRuleChange(
      () => saveRule(rule, editing !== "new" && editing !== null ? editing.id : undefined, replayProgress),
      closeEditor,
      setEditorError,
    );
  const importRules = async () => {
    let applying = false;
    let reached = { completed: 0, total: 0 };
    let replayed: number[] | null = null;
    try {
      const result = await importDictionary((completed, total) => {
        applying = true;
        reached = { completed, total };
        setProgress({ completed, total });
      });
      replayed = result.replay.readyIds;
      setNotice(`Imported ${result.imported} rules from ${result.path} (${result.added} new, ${result.updated} updated, ${result.unchanged} unchanged)`);
    } catch (error) {
      setNotice(applying ? `Dictionary import reached ${reached.completed} of ${reached.total} meetings before it stopped. ${errorText(error)}` : errorText(error));
    }
    if (!applying && replayed === null) return;
    const failures: string[] = [];
    const attempt = async (step: () => Promise<unknown> | void) => {
      try {
        await step();
      } catch (error) {
        failures.push(errorText(error));
      }
    };
    await attempt(() => (replayed !== null ? writeExports(replayed) : reexportStale()));
    await attempt(reloadRules);
    if (applying) await attempt(onChanged);
    if (failures.length > 0) setPageError(failures.join("\n"));
  };
  const exportRules = async () => {
    try {
      const { path, count } = await exportDictionary();
      setNotice(`Exported ${count} rules to ${path}`);
    } catch (error) {
      setPageError(errorText(error));
    }
  };
  const transferButton = (label: string, work: () => Promise<void>) => (
    <Button variant="framed" className="panel-button" disabled={busy} onClick={() => void run(work)}>
      {label}
    </Button>
  );
  const ruleRow = (rule: DictionaryRule) => (
    <li key={rule.id} className="panel-row">
      <span className="panel-row-text">
        <span>
          <strong>{rule.source}</strong> → {rule.replacement}
        </span>
      </span>
      <Button variant="framed" className="panel-button" disabled={busy} onClick={(event) => open(event.currentTarget, () => (setEditorError(null), setEditing(rule)))}>
        Edit
      </Button>
      <Button variant="framed" className="panel-button" disabled={busy} onClick={(event) => open(event.currentTarget, () => setConfirming(rule))}>
        Delete
      </Button>
    </li>
  );

  return (
    <div id="settings-dictionary" className="settings-stack dictionary-page">
      <p className="panel-muted">Fix stable mishearings after transcription. Rules apply to new and existing meetings.</p>
      {longList ? (
        <DictionaryLetterIndex
          present={new Set(groups.map((group) => group.letter))}
          onJump={(letter) => document.getElementById(groupId(letter))?.scrollIntoView?.({ block: "start" })}
        />
      ) : null}
      <div className="settings-find">
        <label htmlFor="dictionary-find">Find</label>
        <input id="dictionary-find" type="search" placeholder="Find rules" aria-label="Find dictionary rules" value={find} onChange={(event) => setFind(event.target.value)} />
        {(longList || filtering) && (
          <span className="panel-muted" aria-live="polite">
            {ruleCountText(shown.length, rules.length, filtering)}
          </span>
        )}
      </div>
      {rules.length === 0 ? (
        <p className="panel-muted">No dictionary rules yet.</p>
      ) : shown.length === 0 ? (
        <p className="panel-muted">No rules match your search.</p>
      ) : longList ? (
        <div className="dictionary-groups">
          {groups.map((group) => (
            <section key={group.letter} className="dictionary-group" aria-labelledby={groupId(group.letter)}>
              <h4 id={groupId(group.letter)} className="dictionary-group-heading" tabIndex={-1}>
                {group.letter} <span className="panel-muted">{group.rules.length}</span>
              </h4>
              <ul className="panel-rows">{group.rules.map(ruleRow)}</ul>
            </section>
          ))}
        </div>
      ) : (
        <ul className="panel-rows">{shown.map(ruleRow)}</ul>
      )}
      <div className="settings-toolbar">
        <Button variant="framed" className="panel-button" disabled={busy} onClick={(event) => open(event.currentTarget, () => (setEditorError(null), setEditing("new")))}>
          Add rule
        </Button>
        {transferButton("Import dictionary", importRules)}
        {transferButton("Export dictionary", exportRules)}
      </div>
      <p className="panel-muted dictionary-transfer-status" aria-live="polite">
        {progress ? (progress.message ?? `Applying to ${progress.completed} of ${progress.total} meetings`) : notice}
      </p>
      {editing !== null && (
        <ModalShell labelledBy={headingId} registry={registry} busy={busy} onDismiss={closeEditor} initialFocus={firstField} panelClassName="modal-panel dictionary-editor">
          <h2 id={headingId}>{editing === "new" ? "Add dictionary rule" : "Edit dictionary rule"}</h2>
          <DictionaryRuleForm rule={editing === "new" ? null : editing} error={editorError} busy={busy} onSave={(source, replacement) => save({ source, replacement })} onCancel={closeEditor} />
        </ModalShell>
      )}
      {confirming !== null && (
        <ConfirmDialog
          title="Delete dictionary rule?"
          body={`Delete ${confirming.source} → ${confirming.replacement}?`}
          confirmLabel="Delete"
          destructive
          busy={busy}
          registry={registry}
          onCancel={closeConfirmation}
          onConfirm={() => void applyRuleChange(() => deleteRule(confirming.id, replayProgress), closeConfirmation, setPageError)}
        />
      )}
    </div>
  );
}
