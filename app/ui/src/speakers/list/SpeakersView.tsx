// The speaker directory: every remote speaker with counts and recognition, searchable and
// sortable; a row opens the speaker's page.
import { counted } from "../../shared/counted";
import { useId, useMemo, useRef, useState } from "react";
import { errorText } from "../../shared/errors";
import { createSpeaker, importSpeakerNamesFile, type DirectoryRow } from "../SpeakerDirectory";
import { useCommand, useRegistry } from "../../shortcuts/ShortcutContext";
import { Button } from "../../ui/Button";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { ErrorText } from "../../ui/ErrorText";
import { FormActions } from "../../ui/FormActions";
import type { ListMemory } from "../../ui/ListMemory";
import { ListRow } from "../../ui/ListRow";
import { ModalShell } from "../../ui/ModalShell";
import { PageTitle } from "../../ui/PageTitle";
import { SearchField, searchEscape } from "../../ui/SearchField";
import { SortHeader } from "../../ui/SortHeader";
import { StatusTag } from "../../ui/StatusTag";
import { TextField } from "../../ui/TextField";
import { dayLabel, formatClockTime } from "../../ui/TimeFormat";
import { useTimeFormat } from "../../ui/TimeFormatContext";
import { useListCursor } from "../../ui/useListCursor";
import {
  defaultSpeakerSort,
  filterSpeakers,
  nextSpeakerSort,
  sortSpeakers,
  speakerRecognitionSummary,
  type SpeakerColumn,
  type SpeakerSort,
} from "./SpeakersModel";
import "./SpeakersView.css";

export interface SpeakersViewProps {
  rows: readonly DirectoryRow[];
  backfill: { running: boolean; remaining: number } | null;
  memory: ListMemory;
  onOpen(speakerId: number): void;
  onChanged(): void;
}

const columns: Array<[SpeakerColumn, string]> = [
  ["name", "Name"],
  ["meetings", "Meetings"],
  ["lastSeen", "Last seen"],
  ["voiceprints", "Voiceprints"],
  ["recognition", "Recognition"],
];

export function SpeakersView({ rows, backfill, memory, onOpen, onChanged }: SpeakersViewProps) {
  const registry = useRegistry();
  const timeFormat = useTimeFormat();
  const [query, setQuery] = useState("");
  const [sort, setSortState] = useState<SpeakerSort>(() => (memory.read("speakers").sort as SpeakerSort | null) ?? defaultSpeakerSort);
  const [adding, setAdding] = useState(false);
  const [importing, setImporting] = useState(false);
  const [imported, setImported] = useState<string | null>(null);
  const [importError, setImportError] = useState<string | null>(null);
  const search = useRef<HTMLInputElement>(null);
  const shown = useMemo(() => sortSpeakers(filterSpeakers(rows, query), sort), [rows, query, sort]);
  const ids = useMemo(() => shown.map((row) => row.id), [shown]);
  const cursor = useListCursor({ ids, listKey: "speakers", registry, memory, onOpen });

  useCommand("speakers.add-speaker", { run: () => setAdding(true) });
  useCommand("list.search", {
    run: () => {
      search.current?.focus();
      search.current?.select();
    },
  });
  const setSort = (column: SpeakerColumn) => {
    const next = nextSpeakerSort(sort, column);
    memory.writeSort("speakers", next);
    setSortState(next);
  };
  const importNames = async () => {
    setImporting(false);
    setImported(null);
    setImportError(null);
    try {
      const result = await importSpeakerNamesFile();
      if (result === null) return;
      setImported(`Imported ${counted(result.imported, "speaker")} (${result.existing} already existed)`);
      onChanged();
    } catch (failure) {
      setImportError(errorText(failure));
    }
  };
  const lastSeen = (row: DirectoryRow) =>
    row.last_seen === null ? "Never" : `${dayLabel(row.last_seen)} ${formatClockTime(row.last_seen, timeFormat)}`;

  return (
    <div className="speakers-page" tabIndex={-1}>
      <PageTitle
        title="Speakers"
        dragRegion
        meta={
          <>
            {counted(rows.length, "speaker")}
            {backfill?.running ? <span role="status"> · Computing voiceprints for {counted(backfill.remaining + 1, "meeting")}</span> : null}
          </>
        }
        actions={
          <>
            <SearchField
              ref={search}
              value={query}
              onChange={setQuery}
              escapeBehavior="caller"
              inputProps={{
                placeholder: "Search speakers",
                "aria-label": "Search speakers",
                onKeyDown: (event) =>
                  searchEscape(event, query, setQuery, () =>
                    document.querySelector<HTMLElement>(`[data-list-key="speakers"][data-cursor-id="${cursor.cursor}"]`)?.focus(),
                  ),
              }}
            />
            <Button variant="primary" onClick={() => setAdding(true)}>
              Add speaker
            </Button>
            <Button onClick={() => setImporting(true)}>Import names</Button>
          </>
        }
      />
      {imported ? (
        <p className="speakers-import-result" role="status">
          {imported}
        </p>
      ) : null}
      {importError ? <ErrorText>{importError}</ErrorText> : null}
      {rows.length === 0 ? (
        <p className="page-message">No speakers found</p>
      ) : shown.length === 0 ? (
        <p className="page-message">No speakers match “{query}”</p>
      ) : (
        <div className="speakers-table" role="table" aria-label="Speakers">
          <div role="row" className="speakers-header">
            {columns.map(([column, label]) => (
              <SortHeader key={column} label={label} direction={sort.column === column ? sort.direction : null} onSort={() => setSort(column)} />
            ))}
          </div>
          {shown.map((row) => {
            const recognition = speakerRecognitionSummary(row);
            return (
              <ListRow
                key={row.id}
                className={cursor.cursor === row.id ? "speaker-row cursor" : "speaker-row"}
                wrapperProps={{ role: "row" }}
                rowProps={{ ...cursor.rowProps(row.id), "aria-label": `Open ${row.display_name}` }}
                onOpen={() => onOpen(row.id)}
              >
                <span role="cell" className="cell-name">
                  {row.display_name}
                </span>
                <span role="cell">{row.meeting_count}</span>
                <span role="cell">{lastSeen(row)}</span>
                <span role="cell" className="cell-voiceprints">
                  {row.trusted_voiceprint_count}{" "}
                  {row.trusted_voiceprint_count > 0 ? <StatusTag state="ready">PRESENT</StatusTag> : <StatusTag state="neutral">NONE</StatusTag>}
                </span>
                <span role="cell" title={recognition.description} aria-description={recognition.description}>
                  {recognition.text}
                </span>
              </ListRow>
            );
          })}
        </div>
      )}
      {importing ? (
        <ConfirmDialog
          title="Import names"
          body="Choose a plain text file with one name per line. Names already in the list are skipped."
          confirmLabel="Choose file"
          registry={registry}
          onConfirm={() => void importNames()}
          onCancel={() => setImporting(false)}
        />
      ) : null}
      {adding ? (
        <AddSpeakerDialog
          onClose={() => setAdding(false)}
          onSaved={() => {
            setAdding(false);
            onChanged();
          }}
        />
      ) : null}
    </div>
  );
}

function AddSpeakerDialog({ onClose, onSaved }: { onClose(): void; onSaved(): void }) {
  const registry = useRegistry();
  const base = useId();
  const [name, setName] = useState("");
  const [aliases, setAliases] = useState("");
  const [notes, setNotes] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const nameField = useRef<HTMLInputElement & HTMLTextAreaElement>(null);
  const save = async () => {
    setBusy(true);
    try {
      await createSpeaker({ displayName: name, aliases: aliases.split(/\r?\n/), notes });
      onSaved();
    } catch (failure) {
      setError(errorText(failure));
      setBusy(false);
    }
  };
  return (
    <ModalShell ariaLabel="Add speaker" registry={registry} busy={busy} onDismiss={onClose} initialFocus={nameField}>
      <form
        className="speaker-form"
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
      >
        <h2>Add speaker</h2>
        <TextField ref={nameField} id={`${base}-name`} label="Name" required value={name} onChange={(event) => setName(event.target.value)} />
        <TextField id={`${base}-aliases`} as="textarea" label="Aliases, one per line" rows={4} value={aliases} onChange={(event) => setAliases(event.target.value)} />
        <TextField id={`${base}-notes`} as="textarea" label="Notes" rows={4} value={notes} onChange={(event) => setNotes(event.target.value)} />
        {error ? <ErrorText>{error}</ErrorText> : null}
        <FormActions busy={busy} onCancel={onClose} />
      </form>
    </ModalShell>
  );
}
