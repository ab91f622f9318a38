// Choosing another speaker by typing part of a name, or naming a new one.
import { useEffect, useId, useRef, useState, type KeyboardEvent, type RefObject } from "react";
import { fold } from "../../dictionary/Folding";
import { errorText } from "../../shared/errors";
import { listSpeakers } from "../../meetings/MeetingStore";
import type { SpeakerRow } from "../../meetings/types";
import type { SpeakerChoice } from "../SpeakerAssignment";
import { rankSpeakerChoices } from "../editor/SpeakerChoices";
import { ErrorText } from "../../ui/ErrorText";
import { MenuOption } from "../../ui/MenuOption";

export interface PickedSpeaker {
  choice: SpeakerChoice;
  name: string;
}

interface PickerOption extends PickedSpeaker {
  key: string;
  label: string;
}

/** The picker's options: a create option first (where allowed), then the ranked speakers. */
export function pickerOptions(
  speakers: ReadonlyArray<Pick<SpeakerRow, "id" | "display_name" | "is_me">>,
  query: string,
  exclude: readonly number[],
  allowCreate: boolean,
): PickerOption[] {
  const ranked = rankSpeakerChoices(
    speakers.filter((speaker) => !exclude.includes(speaker.id)),
    query,
  );
  const options: PickerOption[] = ranked.speakers.map((speaker) => ({
    key: `speaker:${speaker.id}`,
    choice: speaker.id,
    name: speaker.display_name,
    label: speaker.display_name,
  }));
  // An excluded speaker's exact name is still taken: no "Create" for it.
  const taken = speakers.some((speaker) => fold(speaker.display_name) === fold(query.trim()));
  if (allowCreate && ranked.create !== null && !taken) {
    options.unshift({ key: "create", choice: { newName: ranked.create }, name: ranked.create, label: `Create "${ranked.create}"` });
  }
  return options;
}

export interface SpeakerPickerProps {
  exclude: readonly number[];
  allowCreate: boolean;
  /** The text field, for the dialog that gives it the first focus. */
  fieldRef?: RefObject<HTMLInputElement | null>;
  onChoose(picked: PickedSpeaker): void | Promise<void>;
}

export function SpeakerPicker({ exclude, allowCreate, fieldRef, onChoose }: SpeakerPickerProps) {
  const id = useId();
  const ownField = useRef<HTMLInputElement>(null);
  const field = fieldRef ?? ownField;
  const choosing = useRef(false);
  const [speakers, setSpeakers] = useState<SpeakerRow[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [highlight, setHighlight] = useState(0);

  useEffect(() => {
    let live = true;
    listSpeakers().then(
      (rows) => live && setSpeakers(rows),
      (failure) => live && setLoadError(errorText(failure)),
    );
    return () => {
      live = false;
    };
  }, []);
  // Given the first focus, the field starts with its text selected.
  useEffect(() => {
    if (field.current && field.current === document.activeElement) field.current.select();
  }, [field]);

  const options = pickerOptions(speakers, query, exclude, allowCreate);
  const active = options.length === 0 ? -1 : Math.min(highlight, options.length - 1);

  const choose = async (option: PickerOption | undefined) => {
    if (!option || choosing.current) return;
    choosing.current = true;
    try {
      await onChoose({ choice: option.choice, name: option.name });
    } finally {
      choosing.current = false;
    }
  };
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.nativeEvent.isComposing) return;
    if ((event.key === "ArrowDown" || event.key === "ArrowUp") && options.length > 0) {
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : -1;
      setHighlight((index) => (Math.min(index, options.length - 1) + step + options.length) % options.length);
    } else if (event.key === "Enter") {
      event.preventDefault();
      void choose(options[active]);
    }
  };

  return (
    <div className="speaker-picker">
      <label htmlFor={`${id}-field`} className="ui-text-field-label">
        Speaker
      </label>
      <input
        id={`${id}-field`}
        ref={field}
        className="ui-text-field"
        role="combobox"
        aria-expanded="true"
        aria-controls={`${id}-list`}
        aria-autocomplete="list"
        aria-activedescendant={active >= 0 ? `${id}-${active}` : undefined}
        value={query}
        onChange={(event) => {
          setQuery(event.currentTarget.value);
          setHighlight(0);
        }}
        onKeyDown={onKeyDown}
      />
      <ul id={`${id}-list`} role="listbox" aria-label="Speakers" className="speaker-picker-options">
        {options.length === 0 ? (
          <li className="speaker-picker-empty">Type a name to create a speaker</li>
        ) : (
          options.map((option, index) => (
            <MenuOption
              key={option.key}
              as="li"
              role="option"
              id={`${id}-${index}`}
              active={index === active}
              selected={index === active}
              onMouseMove={() => setHighlight(index)}
              onMouseDown={(event) => event.preventDefault()}
              onChoose={() => void choose(option)}
            >
              {option.label}
            </MenuOption>
          ))
        )}
      </ul>
      {loadError ? <ErrorText>{loadError}</ErrorText> : null}
    </div>
  );
}
