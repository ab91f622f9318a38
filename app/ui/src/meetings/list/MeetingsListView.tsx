// The home screen: every meeting as a sortable, filterable table, with search inside the
// transcripts through the full-text index.
import { counted } from "../../shared/counted";
import { memo, useEffect, useMemo, useRef, useState } from "react";
import type { MeetingRow } from "../types";
import type { ProgressEntry } from "../../recording/ProcessingProgress";
import { useBinding, useCommand, useRegistry } from "../../shortcuts/ShortcutContext";
import { isCompactChord } from "../../shortcuts/KeyChord";
import { Keycap } from "../../shortcuts/Keycap";
import { Button } from "../../ui/Button";
import { EmptyState } from "../../ui/EmptyState";
import { FilterChip } from "../../ui/FilterChip";
import { useStagedRows } from "../../ui/StagedRows";
import { Icon } from "../../ui/Icon";
import type { ListMemory } from "../../ui/ListMemory";
import { ListRow } from "../../ui/ListRow";
import { PageTitle } from "../../ui/PageTitle";
import { SearchField, searchEscape } from "../../ui/SearchField";
import { SortHeader } from "../../ui/SortHeader";
import { SourceAppIcon } from "../../ui/SourceAppIcon";
import { StatusTag } from "../../ui/StatusTag";
import { dayLabel, formatClockTime, formatDuration } from "../../ui/TimeFormat";
import { useTimeFormat } from "../../ui/TimeFormatContext";
import { Tooltip } from "../../ui/Tooltip";
import { useListCursor } from "../../ui/useListCursor";
import { meetingStatus } from "./MeetingStatus";
import {
  appLabel,
  chipCounts,
  filterChips,
  nextSort,
  PAGE_SIZE,
  shownCount,
  speakerSummary,
  visibleMeetings,
  type MeetingColumn,
  type MeetingFilter,
  type MeetingSort,
} from "./MeetingsListModel";
import { searchesTranscripts, searchLibraryTranscripts, type MeetingHit } from "./TranscriptSearch";
import "./MeetingsListView.css";

export interface OpenedHit {
  start: number;
  segmentId: number;
  query: string;
}

export interface MeetingsListViewProps {
  meetings: readonly MeetingRow[];
  speakerNames: ReadonlyMap<number, readonly string[]>;
  unassignedCounts: ReadonlyMap<number, number>;
  progress: Readonly<Record<number, ProgressEntry>>;
  pages: number;
  onPagesChange(pages: number): void;
  initialSearch?: { query: string; id: number } | null;
  onSearchApplied?(id: number): void;
  onOpen(meetingId: number, hit?: OpenedHit): void;
  onRename?(meeting: MeetingRow): void;
  memory: ListMemory;
  /** Draws only this many rows at first, and the others once those are on the screen. */
  firstRows?: number;
}

const SEARCH_DELAY_MS = 150;
const columns: Array<[MeetingColumn, string]> = [
  ["title", "Title"],
  ["app", "App"],
  ["date", "Date"],
  ["start", "Start"],
  ["length", "Length"],
  ["speakers", "Speakers"],
  ["status", "Status"],
];
const renamable = (meeting: MeetingRow) => !["recording", "paused", "processing"].includes(meeting.status);
const errorSummary = (text: string) => (text.length > 160 ? `${text.slice(0, 157)}...` : text);

// Memoised: the shell around it re-renders for much that leaves the list as it is.
export const MeetingsListView = memo(function MeetingsListView(props: MeetingsListViewProps) {
  const { meetings, memory, pages } = props;
  const registry = useRegistry();
  const timeFormat = useTimeFormat();
  const [filter, setFilter] = useState<MeetingFilter>("all");
  const [query, setQuery] = useState(props.initialSearch?.query ?? "");
  const [sort, setSortState] = useState<MeetingSort | null>(() => memory.read("meetings").sort as MeetingSort | null);
  // `pending`: the hits are shown, their snippets are still being made.
  const [results, setResults] = useState<{ query: string; rows: MeetingHit[]; error?: boolean; pending?: boolean } | null>(null);
  const search = useRef<HTMLInputElement>(null);
  const applied = useRef<number | null>(null);
  const sequence = useRef(0);
  const searches = useRef<Promise<void>>(Promise.resolve());
  const [now] = useState(Date.now);

  // A search handed over by the command bar replaces the query once.
  useEffect(() => {
    const initial = props.initialSearch;
    if (!initial || applied.current === initial.id) return;
    applied.current = initial.id;
    setQuery(initial.query);
    props.onSearchApplied?.(initial.id);
  }, [props.initialSearch, props.onSearchApplied]);

  const inputs = useMemo(
    () => ({ speakerNames: props.speakerNames, unassignedCounts: props.unassignedCounts, progress: props.progress }),
    [props.speakerNames, props.unassignedCounts, props.progress],
  );
  const rows = useMemo(() => visibleMeetings(meetings, inputs, filter, query, sort, now), [meetings, inputs, filter, query, sort, now]);
  const counts = useMemo(() => chipCounts(meetings, inputs, now), [meetings, inputs, now]);
  const shown = rows.slice(0, shownCount(rows.length, pages));
  const drawn = useStagedRows(shown, props.firstRows);
  const trimmed = query.trim();
  const searching = searchesTranscripts(trimmed);

  // Transcript search: debounced, and only the newest answer counts. Searches run one after
  // another and one that is superseded before its turn never runs: while typing outpaces
  // the queries (a long text makes each slower), they would otherwise pile up in the
  // database's one queue ahead of everything else the window asks.
  useEffect(() => {
    const number = ++sequence.current;
    if (!searching) return;
    const timer = setTimeout(() => {
      const current = () => number === sequence.current;
      searches.current = searches.current.then(() => {
        if (!current()) return;
        return searchLibraryTranscripts(trimmed, current, (hits) => {
          if (current()) setResults({ query: trimmed, rows: hits, pending: true });
        }).then(
            (found) => {
              if (found !== null && current()) setResults({ query: trimmed, rows: found });
            },
            () => {
              if (current()) setResults({ query: trimmed, rows: [], error: true });
            },
          );
      });
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [trimmed, searching, meetings]);
  const transcriptRows = searching && results?.query === trimmed ? results : null;

  const hits = transcriptRows?.rows ?? [];
  const cursorIds = useMemo(() => [...shown.map((m) => m.id), ...hits.map((hit) => -hit.meetingId)], [shown, hits]);
  const openHit = (hit: MeetingHit) => {
    const first = hit.snippets[0];
    if (first) props.onOpen(hit.meetingId, { start: first.start, segmentId: first.segmentId, query: trimmed });
  };
  const cursor = useListCursor({
    ids: cursorIds,
    listKey: "meetings",
    registry,
    memory,
    onOpen: (id) => {
      if (id > 0) props.onOpen(id);
      else {
        const hit = hits.find((h) => h.meetingId === -id);
        if (hit) openHit(hit);
      }
    },
  });

  const setSort = (column: MeetingColumn) => {
    const next = nextSort(sort, column);
    memory.writeSort("meetings", next);
    setSortState(next);
  };
  const changeQuery = (value: string) => {
    setQuery(value);
    props.onPagesChange(1);
  };
  const focusList = () => {
    const row = cursor.cursor === null ? null : document.querySelector<HTMLElement>(`[data-list-key="meetings"][data-cursor-id="${cursor.cursor}"]`);
    (row ?? document.querySelector<HTMLElement>(".meetings-page"))?.focus();
  };

  useCommand("list.search", {
    run: () => {
      search.current?.focus();
      search.current?.select();
    },
  });
  useCommand("meeting.rename-cursor", {
    run: () => {
      const meeting = meetings.find((m) => m.id === cursor.cursor);
      if (meeting) props.onRename?.(meeting);
    },
    isAvailable: () => {
      const meeting = meetings.find((m) => m.id === cursor.cursor);
      return meeting !== undefined && renamable(meeting) && props.onRename !== undefined;
    },
  });

  const startChord = useBinding("recording.start");
  const startButton = (
    <Button variant="primary" onClick={() => registry.action("recording.start")?.run()}>
      <Icon name="microphone" /> New recording {startChord && isCompactChord(startChord) ? <Keycap chord={startChord} size="small" /> : null}
    </Button>
  );

  return (
    <div className="meetings-page" tabIndex={-1}>
      <PageTitle
        title="Meetings"
        meta={counted(counts.all, "meeting")}
        dragRegion
        actions={
          <>
            <SearchField
              ref={search}
              wrapper="label"
              value={query}
              onChange={changeQuery}
              escapeBehavior="caller"
              inputProps={{
                placeholder: "Search meetings",
                "aria-label": "Search meetings",
                onKeyDown: (event) => searchEscape(event, query, changeQuery, focusList),
              }}
            />
            {startChord && !isCompactChord(startChord) ? (
              <Tooltip label="New recording" action="recording.start">
                {startButton}
              </Tooltip>
            ) : (
              startButton
            )}
          </>
        }
      />
      <div className="meeting-filters" role="group" aria-label="Meeting filters">
        {filterChips.map((chip) => (
          <FilterChip
            key={chip.id}
            active={filter === chip.id}
            count={counts[chip.id]}
            accessibleLabel={`${chip.label} ${counts[chip.id]}`}
            onClick={() => {
              setFilter(chip.id);
              props.onPagesChange(1);
            }}
          >
            {chip.label}
          </FilterChip>
        ))}
      </div>
      {rows.length === 0 ? (
        <EmptyState message={searching ? "No title or speaker matches" : counts.all === 0 ? "No meetings yet" : "No meetings found"} />
      ) : (
        <div className="meetings-table" role="table" aria-label="Meetings">
          <div role="row" className="meetings-header">
            {columns.map(([column, label]) => (
              <SortHeader
                key={column}
                label={label}
                direction={sort?.column === column ? sort.direction : null}
                showIndicator={sort !== null}
                onSort={() => setSort(column)}
              />
            ))}
            <span role="columnheader" className="meetings-trailing-header" />
          </div>
          {drawn.map((meeting) => {
            const names = props.speakerNames.get(meeting.id) ?? [];
            const unassigned = props.unassignedCounts.get(meeting.id) ?? 0;
            const speakersText = speakerSummary(names, unassigned);
            const status = meetingStatus(meeting, unassigned, props.progress[meeting.id]);
            const fill = meeting.status === "processing" ? `${Math.round((status.fraction ?? 0) * 100)}%` : undefined;
            const errorId = `meeting-error-${meeting.id}`;
            const described = meeting.status === "error" && meeting.error;
            return (
              <ListRow
                key={meeting.id}
                className={cursor.cursor === meeting.id ? "meeting-row cursor" : "meeting-row"}
                wrapperProps={{ role: "row", style: fill ? ({ "--row-fill": fill } as React.CSSProperties) : undefined }}
                rowProps={{
                  ...cursor.rowProps(meeting.id),
                  "aria-label": `Open ${meeting.title}`,
                  ...(described ? { "aria-describedby": errorId } : {}),
                }}
                onOpen={() => props.onOpen(meeting.id)}
                trailingAction={
                  <Tooltip label="Rename" action="meeting.rename-cursor">
                    <Button
                      variant="ghost"
                      iconOnly
                      aria-label={`Rename ${meeting.title}`}
                      disabled={!renamable(meeting)}
                      onClick={() => props.onRename?.(meeting)}
                    >
                      <Icon name="edit" />
                    </Button>
                  </Tooltip>
                }
              >
                <span role="cell" className="cell-title" dir="auto">
                  {meeting.title}
                </span>
                <span role="cell" className="cell-app" title={appLabel(meeting.trigger_app)}>
                  <SourceAppIcon bundleId={meeting.trigger_app} label={appLabel(meeting.trigger_app)} />
                  <span className="cell-text">{appLabel(meeting.trigger_app)}</span>
                </span>
                <span role="cell">{dayLabel(meeting.started_at)}</span>
                <span role="cell">{formatClockTime(meeting.started_at, timeFormat)}</span>
                <span role="cell">{formatDuration(meeting.duration_s ?? 0)}</span>
                <span role="cell" className="cell-speakers" title={speakersText.all.join(", ")} aria-label={speakersText.accessibleLabel}>
                  <span className="cell-text">{speakersText.text}</span>
                </span>
                <span role="cell">
                  <StatusTag
                    state={status.state}
                    fraction={status.fraction}
                    compactLabel={status.compactLabel}
                    accessibleLabel={status.accessibleLabel}
                  >
                    {status.label}
                  </StatusTag>
                </span>
                {described ? (
                  <span id={errorId} className="visually-hidden">
                    {errorSummary(meeting.error!)}
                  </span>
                ) : null}
              </ListRow>
            );
          })}
          {rows.length > shown.length ? (
            <div className="meetings-paging">
              <span>
                Showing {shown.length} of {rows.length}
              </span>
              <Button size="sm" onClick={() => props.onPagesChange(pages + 1)}>
                Show {Math.min(PAGE_SIZE, rows.length - shown.length)} more
              </Button>
            </div>
          ) : null}
        </div>
      )}
      {searching ? (
        <section className="transcript-results" aria-label="In transcripts" aria-busy={transcriptRows?.pending || undefined}>
          <h2>In transcripts</h2>
          {transcriptRows === null ? (
            <p role="status">Searching transcripts…</p>
          ) : transcriptRows.error ? (
            <p role="alert">Could not search transcripts. Try typing your search again.</p>
          ) : hits.length === 0 ? (
            <EmptyState message="No transcript matches" />
          ) : (
            hits.map((hit) => (
              <Button
                key={hit.meetingId}
                variant="bare"
                className={cursor.cursor === -hit.meetingId ? "transcript-hit cursor" : "transcript-hit"}
                {...cursor.rowProps(-hit.meetingId)}
                onClick={() => openHit(hit)}
              >
                <span className="hit-title">{hit.title}</span>
                <span className="hit-meta">
                  {dayLabel(hit.startedAt)} · {hit.hitCount} {hit.hitCount === 1 ? "match" : "matches"}
                </span>
                {hit.snippets.map((snippet) => (
                  <span key={snippet.segmentId} className="hit-snippet">
                    {snippet.pieces.map((piece, index) =>
                      piece.marked ? <mark key={index}>{piece.text}</mark> : <span key={index}>{piece.text}</span>,
                    )}
                  </span>
                ))}
              </Button>
            ))
          )}
        </section>
      ) : null}
    </div>
  );
});
