// Who spoke: pick a speaker (or create one) for a segment, a block, a whole voice or a few
// selected words, or unassign one.
import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { errorText } from "../../shared/errors";
import type { DetailSegment, SegmentRow, SpeakerRow } from "../../meetings/types";
import { loadSettings } from "../../settings/SettingsStore";
import type { CommandRegistry } from "../../shortcuts/CommandRegistry";
import { Keycap } from "../../shortcuts/Keycap";
import { speakerSuggestions, type Suggestion } from "../SpeakerMatcher";
import { Button } from "../../ui/Button";
import { HelpText } from "../../ui/HelpText";
import { SegmentedControl, type SegmentOption } from "../../ui/SegmentedControl";
import { clockOf, minutesSeconds } from "../../ui/TimeFormat";
import { speakerInitials, type ColorSlots } from "../../transcript/SpeakerColors";
import { PopoverDialog } from "../../meetings/detail/PopoverDialog";
import { rankSpeakerChoices, scoreStyle, voiceSegments, type EditorScope } from "./SpeakerChoices";
import "./SpeakerEditor.css";

export type SpeakerChoiceValue = number | { newName: string };

export interface EditorTarget {
  segment: DetailSegment;
  scope: EditorScope;
  opener: HTMLElement | null;
  wordSpan?: { startSegmentId: number; endSegmentId: number; startWordIndex: number; endWordIndex: number };
  selectedText?: string;
  /** Names of the selected segments' speakers (word selections). */
  fromNames?: string[];
  blockIds?: number[];
}

export interface SpeakerEditorProps {
  meetingId: number;
  target: EditorTarget;
  segments: readonly SegmentRow[];
  speakers: readonly SpeakerRow[];
  slots: ColorSlots;
  registry: CommandRegistry | null;
  busy: boolean;
  playbackBlocked: boolean;
  preview: { playing: boolean; elapsed: number };
  onListen(): void;
  onSave(choice: SpeakerChoiceValue, scope: EditorScope): void;
  onUnassign(scope: EditorScope): void;
  onClose(): void;
  onError(message: string): void;
}

interface Option {
  key: string;
  choice: SpeakerChoiceValue;
  name: string;
  label: string;
  suggestion?: Suggestion & { rank: number };
}

export function SpeakerEditor(props: SpeakerEditorProps) {
  const { target, speakers, busy } = props;
  const { segment } = target;
  const headingId = useId();
  const listId = useId();
  const search = useRef<HTMLInputElement>(null);
  const [query, setQuery] = useState("");
  const [highlight, setHighlight] = useState(0);
  const [picked, setPicked] = useState<string | null>(null);
  const [scope, setScope] = useState<EditorScope>(target.scope);
  const [candidates, setCandidates] = useState<Suggestion[]>([]);
  const [bands, setBands] = useState({ review: 0.55, auto: 0.7 });

  const wordSelection = target.wordSpan !== undefined;
  const assigned = segment.speaker_id !== null;
  const speakerName = assigned ? (speakers.find((speaker) => speaker.id === segment.speaker_id)?.display_name ?? "Unknown speaker") : null;
  const voiceName = segment.diar_label ?? "Unknown speaker";

  useEffect(() => {
    let live = true;
    setCandidates([]);
    Promise.all([
      speakerSuggestions(props.meetingId, segment.id, segment.diar_label, segment.speaker_id),
      loadSettings(),
    ]).then(
      ([found, settings]) => {
        if (!live) return;
        setCandidates(found);
        setBands({ review: settings.speakerMatchReview, auto: settings.speakerMatchAuto });
      },
      (error) => {
        if (live) props.onError(`Could not load speaker matches. ${errorText(error)}`);
      },
    );
    return () => {
      live = false;
    };
    // Reload when the target's voice changes, not on every render.
  }, [props.meetingId, segment.id, segment.diar_label, segment.speaker_id]);

  const options = useMemo<Option[]>(() => {
    if (query.trim() === "") {
      return candidates.map((candidate, index) => ({
        key: `speaker:${candidate.speakerId}`,
        choice: candidate.speakerId,
        name: candidate.name,
        label: `${candidate.name}${candidate.correctedBefore ? ", corrected before" : ""}, rank ${index + 1}, ${Math.round(candidate.score * 100)}% match`,
        suggestion: { ...candidate, rank: index + 1 },
      }));
    }
    const ranked = rankSpeakerChoices(speakers, query);
    const list: Option[] = ranked.speakers.map((speaker) => ({
      key: `speaker:${speaker.id}`,
      choice: speaker.id,
      name: speaker.display_name,
      label: speaker.display_name,
    }));
    if (ranked.create !== null) {
      list.push({ key: "create", choice: { newName: ranked.create }, name: ranked.create, label: `+ Create "${ranked.create}"` });
    }
    return list;
  }, [query, candidates, speakers]);

  const chosen: Option | undefined =
    (picked !== null ? options.find((option) => option.key === picked) : undefined) ??
    (picked === null ? (query.trim() === "" ? options[0] : options[highlight]) : undefined);

  const voice = voiceSegments(segment, scope, props.segments, target.blockIds ?? []);

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : -1;
      setHighlight((index) => Math.max(0, Math.min(options.length - 1, index + step)));
    } else if (event.key === "Enter") {
      event.preventDefault();
      const option = options[highlight];
      if (option) setPicked(option.key);
    }
  };
  const onEscape = () => {
    if (query !== "") {
      setQuery("");
      setHighlight(0);
      setPicked(null);
    } else props.onClose();
  };

  let title: React.ReactNode;
  if (wordSelection) {
    title = (
      <>
        Assign <span className="speaker-editor-selection">"{target.selectedText}"</span>
        <span className="speaker-editor-from">from {(target.fromNames ?? []).join(", ")}</span>
      </>
    );
  } else if (assigned) {
    title = `Reassign ${clockOf(segment.start)} · ${speakerName} · confirmed`;
  } else {
    title = `Assign ${voiceName}`;
  }
  const titleText = wordSelection ? `Assign "${target.selectedText}"` : typeof title === "string" ? title : "";

  const scopeOptions: SegmentOption<EditorScope | "all-meetings">[] = [{ value: "segment", label: "This segment" }];
  if (target.blockIds) scopeOptions.push({ value: "block", label: "This block" });
  if (assigned || segment.diar_label !== null) {
    const count = voice.count;
    const text = assigned ? `All of ${speakerName}'s here (${count})` : `All ${segment.diar_label} here (${count})`;
    scopeOptions.push({ value: "label", label: text, title: text });
  }
  if (!assigned) scopeOptions.push({ value: null, label: "All meetings", title: "Matching across meetings is not available yet." });

  const primaryLabel = assigned && !wordSelection ? "Reassign" : chosen ? `Assign to ${chosen.name}` : "Assign";

  return (
    <PopoverDialog
      anchor={() => {
        const box = target.opener?.isConnected ? target.opener.getBoundingClientRect() : null;
        return box ? { left: box.left, top: box.top, right: box.right, bottom: box.bottom } : { left: 12, top: 12, right: 12, bottom: 12 };
      }}
      labelledBy={headingId}
      registry={props.registry}
      busy={busy}
      initialFocus={search}
      onDismiss={props.onClose}
      onEscape={onEscape}
      className="speaker-editor"
    >
      <div
        onKeyDown={(event) => {
          if (event.key === " " && event.target === event.currentTarget) event.preventDefault();
        }}
      >
        <h2 id={headingId} title={titleText}>
          {title}
        </h2>
        {!assigned && !wordSelection ? (
          <div className="speaker-editor-summary">
            <span>
              {voice.count} segments · {minutesSeconds(voice.seconds)} of talk
            </span>
            <Button
              size="sm"
              disabled={busy || props.playbackBlocked}
              title={props.playbackBlocked ? "Playback is off while Tolvek is recording" : undefined}
              onClick={props.onListen}
            >
              {props.preview.playing ? `❚❚ Playing ${minutesSeconds(props.preview.elapsed)}` : "Listen"}
            </Button>
          </div>
        ) : null}
        <div className="speaker-editor-search">
          <label htmlFor={`${listId}-search`} className="visually-hidden">
            Search speakers
          </label>
          <input
            id={`${listId}-search`}
            ref={search}
            className="ui-text-field"
            role="combobox"
            aria-label="Search speakers"
            aria-controls={listId}
            aria-expanded="true"
            aria-activedescendant={options[highlight] ? `${listId}-${highlight}` : undefined}
            placeholder="Search or create a speaker"
            value={query}
            autoComplete="off"
            spellCheck={false}
            onChange={(event) => {
              setQuery(event.currentTarget.value);
              setHighlight(0);
              setPicked(null);
            }}
            onKeyDown={onKeyDown}
          />
          {query === "" ? (
            <span className="speaker-editor-keys" aria-hidden="true">
              <Keycap text="↑" size="small" /> <Keycap text="↓" size="small" />
            </span>
          ) : null}
        </div>
        {query.trim() === "" && options.length > 0 ? <div className="speaker-editor-group">Suggested for this voice</div> : null}
        <ul id={listId} role="listbox" aria-label="Speaker choices" className="speaker-editor-options">
          {options.length === 0 ? (
            <li className="speaker-editor-empty">No ranked candidates yet. Search to choose or create a speaker.</li>
          ) : (
            options.map((option, index) => {
              const percent = option.suggestion ? Math.round(option.suggestion.score * 100) : 0;
              return (
                <li
                  key={option.key}
                  id={`${listId}-${index}`}
                  role="option"
                  aria-selected={chosen?.key === option.key}
                  aria-label={option.label}
                  className={`speaker-editor-option${index === highlight ? " speaker-editor-option-active" : ""}`}
                  onMouseMove={() => setHighlight(index)}
                  onMouseDown={(event) => {
                    event.preventDefault();
                    setPicked(option.key);
                  }}
                >
                  {option.key === "create" ? (
                    <span className="speaker-editor-name">{option.label}</span>
                  ) : (
                    <>
                      <span className={`map-initials map-strong-${typeof option.choice === "number" ? (props.slots.speakers.get(option.choice) ?? 1) : 1}`}>
                        {speakerInitials(option.name)}
                      </span>
                      <span className="speaker-editor-name">
                        {option.name}
                        {option.suggestion?.correctedBefore ? <span className="speaker-editor-corrected"> corrected before</span> : null}
                      </span>
                      {option.suggestion ? (
                        <>
                          <span
                            role="img"
                            aria-label={`${percent}% match`}
                            className={`score-ring score-${scoreStyle(option.suggestion.score, bands.review, bands.auto)}`}
                            style={{ "--ring": `${Math.min(100, Math.max(0, option.suggestion.score * 100)) * 3.6}deg` } as React.CSSProperties}
                          >
                            {percent}
                          </span>
                          <span className="speaker-editor-rank">{option.suggestion.rank}</span>
                        </>
                      ) : null}
                    </>
                  )}
                  {chosen?.key === option.key ? <span className="speaker-editor-check">✓</span> : null}
                </li>
              );
            })
          )}
        </ul>
        {!wordSelection ? (
          <div className="speaker-editor-scope">
            <span className="speaker-editor-scope-label">APPLY TO</span>
            <SegmentedControl
              ariaLabel="Apply to"
              size="sm"
              value={scope}
              disabled={busy}
              options={scopeOptions}
              onChange={(value) => value !== "all-meetings" && setScope(value)}
            />
            {!assigned ? <HelpText>Unassigned labels default to every segment with that label.</HelpText> : null}
          </div>
        ) : null}
        {assigned && !wordSelection ? (
          <div className="speaker-editor-unassign">
            <Button size="sm" variant="destructive" disabled={busy} onClick={() => props.onUnassign(scope)}>
              Unassign
            </Button>
            <HelpText as="span">Removes the speaker from {scope === "block" ? "this block" : "this segment"}</HelpText>
          </div>
        ) : null}
        <div className="modal-footer">
          {!assigned ? <span className="modal-footer-hint">Esc closes without changes</span> : null}
          <Button onClick={props.onClose}>Cancel</Button>
          <Button
            variant="primary"
            disabled={busy || !chosen}
            aria-label={assigned && !wordSelection ? "Reassign" : chosen ? `Assign to ${chosen.name}` : "Assign"}
            onClick={() => chosen && props.onSave(chosen.choice, wordSelection ? "segment" : scope)}
          >
            {primaryLabel}
          </Button>
        </div>
      </div>
    </PopoverDialog>
  );
}
