import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { errorText } from "../shared/errors";
import { listRules } from "../dictionary/DictionaryStore";
import type { DictionaryRule } from "../dictionary/DictionaryRules";
import { exportDirectory } from "../exports/MeetingFolders";
import { Button } from "../ui/Button";
import { ErrorText } from "../ui/ErrorText";
import type { InteractionLog } from "../diagnostics/InteractionLog";
import type { ProblemReportServices } from "../reports/ProblemReportForm";
import type { UpdateController } from "../updates/UpdateController";
import { AboutPage } from "./AboutPage";
import { DeveloperPage } from "./DeveloperPage";
import { ExportPage } from "./ExportPage";
import { PlaybackPage } from "./PlaybackPage";
import { SpeakerMatchingPage } from "./SpeakerMatchingPage";
import { DictionaryPage } from "./DictionaryPage";
import { hostLoginItems, isLaunchAtLoginOn, migrateLegacyLoginItem, type LoginItemService } from "./LoginItem";
import { ModelsPanel } from "./ModelsPanel";
import { microphonesPanelProps, modelsPanelProps, permissionsPanelProps } from "./PanelBindings";
import { PermissionsPanel } from "./PermissionsPanel";
import { PreferredMicrophonesPanel } from "./PreferredMicrophonesPanel";
import { AutomaticRecordingPage } from "./AutomaticRecordingPage";
import { ExcludedAppsPage } from "./ExcludedAppsPage";
import { GeneralPage } from "./GeneralPage";
import { LimitsPage } from "./LimitsPage";
import { homeFolder, hostControllerDeps, installedVersions, SettingsController, type ControllerCallbacks, type ControllerDeps } from "./SettingsController";
import { groupTitles, searchDestinations, settingsPage, settingsPages, type SettingsDestination } from "./SettingsPages";
import type { CommandRegistry } from "../shortcuts/CommandRegistry";
import { commandTable } from "../shortcuts/CommandTable";
import { withoutOverride } from "../shortcuts/KeyboardSettingsModel";
import { KeyboardSettingsPage } from "../shortcuts/KeyboardSettingsPage";
import "./settings.css";

export interface SettingsTarget {
  pageId: string;
  elementId?: string;
}

export interface MuteShortcutView {
  status(): { error: string | null };
  subscribe(listener: () => void): () => void;
  setCapturing(on: boolean): Promise<void>;
}

const noMuteShortcut: MuteShortcutView = {
  status: () => ({ error: null }),
  subscribe: () => () => undefined,
  setCapturing: async () => undefined,
};

export interface SettingsModalProps extends ControllerCallbacks {
  target: SettingsTarget;
  onTargetChange(target: SettingsTarget): void;
  onClose(): void;
  /** After a dictionary import changed transcripts. */
  onChange?(): void;
  onReady?(): void;
  showOnboarding?(): void;
  /** The main window's interaction log; by default the one its page published. */
  interactionLog?: InteractionLog | null;
  updates?: UpdateController;
  reports?: ProblemReportServices;
  resetOutputRouteAnswers?(): Promise<boolean>;
  /** The global mute shortcut: its registration error and the capture switch of the keyboard page. */
  muteShortcut?: MuteShortcutView;
  /** The main window's commands; the overlay then takes its dismiss and filter commands. */
  registry?: CommandRegistry | null;
  deps?: ControllerDeps;
  loginItems?: LoginItemService;
}

const DRAG_STRIP_PX = 28;
const DRAG_MOVE_PX = 4;

/** The settings overlay of the main window: a searchable sidebar of pages and one page at a time. */
export function SettingsModal(props: SettingsModalProps) {
  const { target, onTargetChange, onClose } = props;
  const controller = useMemo(
    () => new SettingsController(props.deps ?? hostControllerDeps, props),
    // One controller per opening.
    [],
  );
  const state = useSyncExternalStore(
    (listener) => controller.subscribe(listener),
    () => controller.snapshot(),
  );
  const loginItems = useMemo(() => props.loginItems ?? hostLoginItems(homeFolder), [props.loginItems]);
  const page = settingsPage(target.pageId);
  const [query, setQuery] = useState("");
  const [pageError, setPageError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [rules, setRules] = useState<DictionaryRule[]>([]);
  const [directory, setDirectory] = useState("");
  const [home, setHome] = useState("");
  const [versions, setVersions] = useState({ app: "unknown", engine: "unknown", engineCommit: "unknown" });
  const heading = useRef<HTMLHeadingElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const readyCalled = useRef(false);
  const pointerStart = useRef<{ x: number; y: number; strip: boolean } | null>(null);

  const reloadRules = useCallback(async () => setRules(await listRules()), []);

  const muteShortcut = props.muteShortcut ?? noMuteShortcut;
  const muteError = useSyncExternalStore(
    (listener) => muteShortcut.subscribe(listener),
    () => muteShortcut.status().error,
  );
  const changeBinding = useCallback(
    (id: string, chord: string | null) =>
      controller.updateShortcutBindings((current) => (chord === null ? withoutOverride(current, id) : { ...current, [id]: chord })),
    [controller],
  );

  useEffect(() => {
    void controller.start();
    // Answers that arrive after the window closed change nothing.
    let open = true;
    const fail = (error: unknown) => open && setPageError(errorText(error));
    exportDirectory().then((directory) => open && setDirectory(directory), fail);
    reloadRules().catch(fail);
    homeFolder().then((home) => open && setHome(home), () => undefined);
    void installedVersions().then((versions) => open && setVersions(versions));
    // Permissions are followed while the window has focus, so a change made in the sound settings shows on return.
    const focused = () => controller.focusChanged(true);
    const blurred = () => controller.focusChanged(false);
    window.addEventListener("focus", focused);
    window.addEventListener("blur", blurred);
    if (document.hasFocus()) focused();
    const previous = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    return () => {
      open = false;
      document.body.style.overflow = previous;
      window.removeEventListener("focus", focused);
      window.removeEventListener("blur", blurred);
      controller.dispose();
    };
  }, [controller, reloadRules]);

  useEffect(() => {
    if (!state.ready || readyCalled.current) return;
    readyCalled.current = true;
    props.onReady?.();
    void (async () => {
      await migrateLegacyLoginItem(loginItems);
      try {
        const on = await isLaunchAtLoginOn(loginItems);
        if (on !== controller.snapshot().settings.launchAtLogin) await controller.update({ launchAtLogin: on });
      } catch (error) {
        setPageError(errorText(error));
      }
    })();
  }, [state.ready, controller, loginItems, props]);

  useEffect(() => {
    const frame = requestAnimationFrame(() => {
      const element = target.elementId ? document.getElementById(target.elementId) : heading.current;
      element?.focus();
    });
    return () => cancelAnimationFrame(frame);
  }, [target.pageId, target.elementId]);

  const close = useCallback(() => {
    if (!busy) onClose();
  }, [busy, onClose]);

  const matches = searchDestinations(query);
  const open = (destination: SettingsDestination) => {
    setQuery("");
    onTargetChange({ pageId: destination.pageId, elementId: destination.elementId });
  };
  const [highlighted, setHighlighted] = useState(0);
  useEffect(() => setHighlighted(0), [query]);
  const moveHighlight = (key: string): boolean => {
    const last = matches.length - 1;
    const next = key === "ArrowDown" ? Math.min(last, highlighted + 1) : key === "ArrowUp" ? Math.max(0, highlighted - 1) : key === "Home" ? 0 : key === "End" ? last : null;
    if (next === null || matches.length === 0) return false;
    setHighlighted(next);
    return true;
  };

  const registry = props.registry ?? null;
  useEffect(() => {
    if (registry !== null) {
      const stops = [
        registry.pushOverlay("modal"),
        registry.register("overlay.dismiss", { run: close }),
        registry.register("help.filter", {
          run: () => {
            search.current?.focus();
            search.current?.select();
          },
          isAvailable: () => search.current !== null,
        }),
      ];
      return () => stops.reverse().forEach((stop) => stop());
    }
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && !event.defaultPrevented && event.target !== search.current) close();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [close, registry]);

  let group: string | undefined;
  const pageProps = { controller, state };
  return (
    <div
      className="settings-scrim"
      onPointerDown={(event) => {
        if (event.target === event.currentTarget) pointerStart.current = { x: event.clientX, y: event.clientY, strip: event.clientY <= DRAG_STRIP_PX };
      }}
      onClick={(event) => {
        if (event.target !== event.currentTarget) return;
        const start = pointerStart.current;
        pointerStart.current = null;
        if (start?.strip && Math.hypot(event.clientX - start.x, event.clientY - start.y) > DRAG_MOVE_PX) return;
        close();
      }}
    >
      <section className="settings-panel" role="dialog" aria-modal="true" aria-labelledby="settings-heading" data-settings-ready={state.ready}>
        <aside className="settings-sidebar">
          <div className="settings-search">
            <input
              ref={search}
              type="search"
              placeholder="Search settings"
              aria-label="Search settings"
              value={query}
              onChange={(event) => setQuery(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Escape") {
                  // With a registry, an Escape on the empty field goes on to its dismiss command.
                  if (query !== "") {
                    event.preventDefault();
                    event.stopPropagation();
                    setQuery("");
                  } else {
                    search.current?.blur();
                    if (registry === null) {
                      event.preventDefault();
                      close();
                    }
                  }
                  return;
                }
                if (event.key === "Enter" && matches.length > 0) {
                  event.preventDefault();
                  open(matches[Math.min(highlighted, matches.length - 1)]);
                  return;
                }
                if (moveHighlight(event.key)) event.preventDefault();
              }}
            />
            {matches.length > 0 && (
              <ul className="settings-search-results" role="listbox" aria-label="Setting destinations">
                {matches.map((match, index) => (
                  <li
                    key={match.id}
                    role="option"
                    aria-selected={index === highlighted}
                    className={index === highlighted ? "active" : undefined}
                    onMouseEnter={() => setHighlighted(index)}
                    onClick={() => open(match)}
                  >
                    {match.title} <span className="panel-muted">{settingsPage(match.pageId).title}</span>
                  </li>
                ))}
              </ul>
            )}
          </div>
          <nav className="settings-nav">
            {settingsPages.map((entry) => {
              const heading = entry.group !== undefined && entry.group !== group ? groupTitles[entry.group] : null;
              group = entry.group;
              return (
                <div key={entry.id}>
                  {heading && <h4 className="settings-group">{heading}</h4>}
                  <Button variant="bare" className="settings-nav-item" aria-current={entry.id === page.id ? "page" : undefined} onClick={() => onTargetChange({ pageId: entry.id })}>
                    {entry.title}
                  </Button>
                </div>
              );
            })}
          </nav>
        </aside>
        <div className="settings-page">
          <header className="settings-page-header">
            <div>
              <h2 id="settings-heading" ref={heading} tabIndex={-1}>
                {page.heading ?? page.title}
              </h2>
              <p className="panel-muted">{page.description}</p>
            </div>
            {page.id === "keyboard" && (
              <Button onClick={() => void controller.updateShortcutBindings(() => ({}))}>Reset all to defaults</Button>
            )}
            <Button variant="bare" className="settings-close" aria-label="Close settings" disabled={busy} onClick={close}>
              ✕
            </Button>
          </header>
          <div className="settings-page-body">
            {page.id === "general" && <GeneralPage {...pageProps} loginItems={loginItems} />}
            {page.id === "permissions" && (
              <PermissionsPanel presentation="settings" {...permissionsPanelProps(controller, state)} />
            )}
            {page.id === "preferred-microphones" && (
              <PreferredMicrophonesPanel presentation="settings" {...microphonesPanelProps(controller, state)} registry={props.registry ?? null} />
            )}
            {page.id === "models" && (
              <ModelsPanel presentation="settings" {...modelsPanelProps(controller, state)} />
            )}
            {page.id === "automatic-recording" && (
              <AutomaticRecordingPage {...pageProps} resetOutputRouteAnswers={props.resetOutputRouteAnswers ?? (async () => false)} />
            )}
            {page.id === "microphone-exclusions" && <ExcludedAppsPage {...pageProps} />}
            {page.id === "recording-limits" && <LimitsPage {...pageProps} />}
            {page.id === "speaker-matching" && <SpeakerMatchingPage {...pageProps} />}
            {page.id === "dictionary" && (
              <DictionaryPage rules={rules} reloadRules={reloadRules} busy={busy} setBusy={setBusy} onChanged={() => props.onChange?.()} setPageError={setPageError} registry={registry} />
            )}
            {page.id === "playback" && <PlaybackPage {...pageProps} />}
            {page.id === "export" && <ExportPage controller={controller} directory={directory} setDirectory={setDirectory} home={home} />}
            {page.id === "keyboard" && (
              <div id="settings-keyboard">
                <KeyboardSettingsPage
                  definitions={props.registry?.definitions ?? commandTable}
                  overrides={state.settings.shortcutBindings}
                  onBindingChange={changeBinding}
                  capture={(on) => muteShortcut.setCapturing(on)}
                  muteError={muteError}
                />
              </div>
            )}
            {page.id === "developer" && (
              <DeveloperPage {...pageProps} {...(props.interactionLog !== undefined ? { log: props.interactionLog } : {})} setPageError={setPageError} />
            )}
            {page.id === "about" && <AboutPage {...pageProps} versions={versions} {...(props.showOnboarding ? { showOnboarding: props.showOnboarding } : {})} {...(props.updates ? { updates: props.updates } : {})} {...(props.reports ? { reports: props.reports } : {})} />}
            {(state.error ?? pageError) && <ErrorText>{state.error ?? pageError}</ErrorText>}
          </div>
        </div>
      </section>
    </div>
  );
}
