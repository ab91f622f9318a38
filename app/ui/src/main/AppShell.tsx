// The main window's frame: the sidebar, exactly one screen in the content area, the
// operation error, the keyboard, and the library lists every screen reads.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { errorText } from "../shared/errors";
import { prepareLibrary } from "../db/PrepareLibrary";
import { upgradeStepText, type UpgradeState } from "../db/UpgradeState";
import { MainWindowLog } from "../diagnostics/MainWindowLog";
import { renameAndExport, writeExports } from "../exports/Exports";
import { listen } from "../host/events";
import { MeetingDetailView, type InitialHit } from "../meeting/MeetingDetailView";
import { rematchForConfirmedSpeaker } from "../meeting/SpeakerSaves";
import { runMeetingOperation } from "../meetings/MeetingOperation";
import { countUnassignedLabels, listMeetingAttendees, listMeetings, listSpeakers } from "../meetings/MeetingStore";
import type { MeetingRow, SpeakerRow } from "../meetings/types";
import { MeetingsListView } from "../meetings-view/MeetingsListView";
import { RenameMeetingDialog } from "../meetings-view/RenameMeetingDialog";
import type { Destination } from "../onboarding/FirstWindow";
import { PermissionWarning } from "../onboarding/PermissionWarning";
import type { PermissionPair } from "../engine/EngineValues";
import { openExternal, privacySettingsUrlForMissing } from "../engine/EnginePresentation";
import type { RecordingSnapshot } from "../recording/RecordingRuntime";
import { defaultSettings, type Settings } from "../settings/Settings";
import { SettingsModal, type MuteShortcutView, type SettingsTarget } from "../settings/SettingsModal";
import { loadSettings, onSettingsUpdated } from "../settings/SettingsStore";
import { coalescedRuns } from "../shared/coalescedRuns";
import { effectiveBindings } from "../shortcuts/Bindings";
import { CommandRegistry } from "../shortcuts/CommandRegistry";
import type { Scope } from "../shortcuts/CommandTable";
import { handleCommandKey } from "../shortcuts/KeyHandler";
import { ShortcutContext, useCommand } from "../shortcuts/ShortcutContext";
import { ShortcutSheet } from "../shortcuts/ShortcutSheet";
import { getSpeakerDetail, listSpeakerDirectory, type DirectoryRow, type SpeakerDetail } from "../speakers/SpeakerDirectory";
import { SpeakerDetailView } from "../speakers-view/SpeakerDetailView";
import { SpeakersView } from "../speakers-view/SpeakersView";
import { applyTheme } from "../theme/applyTheme";
import { Button } from "../ui/Button";
import { ListMemory } from "../ui/ListMemory";
import { TimeFormatContext } from "../ui/TimeFormatContext";
import { applyUpdateSettings, followRecordingRuntime } from "../updates/ApplicationUpdates";
import type { UpdateController } from "../updates/UpdateController";
import { useCommandBar } from "./CommandBar";
import { Sidebar } from "./Sidebar";
import "./main.css";

/** What the shell needs of the recording runtime. */
export interface ShellRuntime {
  snapshot(): RecordingSnapshot;
  subscribe(listener: (snapshot: RecordingSnapshot) => void): () => void;
  userStart(): Promise<void>;
  retryTranscription(meetingId: number, expectedSpeakers: number | null): Promise<void>;
  deleteMeeting(meetingId: number): Promise<void>;
  computeVoiceprints?(meetingId: number): Promise<{ embeddedSegments: number; skippedSegments: number; unembeddedSegments: number }>;
  resetOutputRouteAnswers?(): Promise<void>;
}

export interface NavigationState {
  screen: "meetings" | "speakers";
  meetingId: number | null;
  speakerId: number | null;
  hit: InitialHit | null;
  returnTo: number | null;
}

export interface LibraryLists {
  meetings: MeetingRow[];
  speakerNames: Map<number, string[]>;
  unassigned: Map<number, number>;
  speakers: SpeakerRow[];
  directory: DirectoryRow[];
}

// One object for "nothing in progress", so the list sees no change while nothing runs.
const noProgress: RecordingSnapshot["progress"] = {};

const emptyLists: LibraryLists = { meetings: [], speakerNames: new Map(), unassigned: new Map(), speakers: [], directory: [] };

export async function loadLibraryLists(): Promise<LibraryLists> {
  const [meetings, speakerNames, unassigned, speakers, directory] = await Promise.all([
    listMeetings(),
    listMeetingAttendees(),
    countUnassignedLabels(),
    listSpeakers(),
    listSpeakerDirectory(),
  ]);
  return { meetings, speakerNames, unassigned, speakers, directory };
}

/** The key that changes whenever the runtime's state means the lists may be stale. */
export const runtimeChangeKey = (snapshot: RecordingSnapshot): string =>
  [
    snapshot.phase,
    snapshot.processing.join(","),
    snapshot.discardedMeetingId ?? "",
    snapshot.voiceprintBackfill.running,
    snapshot.voiceprintBackfill.remaining,
    snapshot.voiceprintBackfill.meetingId ?? "",
    snapshot.meetingsVersion,
  ].join(":");

const home: NavigationState = { screen: "meetings", meetingId: null, speakerId: null, hit: null, returnTo: null };

export interface AppShellProps {
  /** Opens, migrates and prepares the library; reports each step. */
  prepare?: (report: (state: UpgradeState) => void) => Promise<void>;
  /** Shows the first window once the library is prepared (or failed to be) and says which it was. */
  onPrepared?: (prepared: Promise<void>) => Promise<Destination | void>;
  startRuntime?: (onError: (message: string) => void) => Promise<ShellRuntime>;
  /** Setup is complete: the onboarding window goes and this one comes. */
  switchToMain?: () => Promise<void>;
  /** Settings > About "Show onboarding". */
  showOnboarding?: () => Promise<void>;
  /** Configured once this window is the destination and after every settings reload. */
  updates?: UpdateController | null;
  /** Tells the recording runtime about settings changed elsewhere. */
  settingsChanged?: () => Promise<void>;
  /** Whether this window records its pointer interactions (the application's own page does). */
  logInteractions?: boolean;
  /** The capture permissions for the warning banner, read at start-up and whenever the window gains focus. */
  readPermissions?: () => Promise<PermissionPair | null>;
  /** The global mute shortcut, which follows the saved shortcut overrides. */
  muteShortcut?: MuteShortcutView & { update(overrides: Readonly<Record<string, string>>): Promise<void> };
}

export function AppShell({
  prepare = prepareLibrary,
  onPrepared,
  startRuntime,
  switchToMain,
  showOnboarding,
  updates = null,
  settingsChanged,
  logInteractions = false,
  readPermissions,
  muteShortcut,
}: AppShellProps) {
  const registry = useMemo(() => new CommandRegistry(), []);
  const memory = useMemo(() => new ListMemory(), []);
  const [settings, setSettings] = useState<Settings>(defaultSettings);
  const [loadedSettings, setLoadedSettings] = useState<Settings | null>(null);
  const [destination, setDestination] = useState<Destination | "checking">("checking");
  const destinationRef = useRef(destination);
  destinationRef.current = destination;
  const [settingsTarget, setSettingsTarget] = useState<SettingsTarget | null>(null);
  const [dataRevision, setDataRevision] = useState(0);
  // `loading`: the lists are not shown yet. `preparing`: the meeting folders are not known
  // yet (the recording runtime waits for them). The notes are regenerated behind the lists.
  const [loading, setLoading] = useState(true);
  const [preparing, setPreparing] = useState(true);
  const [regenerating, setRegenerating] = useState<{ completed: number; total: number } | null>(null);
  const [step, setStep] = useState<UpgradeState | null>(null);
  const [lists, setLists] = useState<LibraryLists>(emptyLists);
  const [nav, setNav] = useState<NavigationState>(home);
  const [speakerDetail, setSpeakerDetail] = useState<SpeakerDetail | null>(null);
  const [error, setError] = useState<{ text: string; kind: "none" | "exports" | "onboarding" } | null>(null);
  const [pendingExports, setPendingExports] = useState<number[]>([]);
  const [renaming, setRenaming] = useState<MeetingRow | null>(null);
  const [sheetOpen, setSheetOpen] = useState(false);
  const [pages, setPages] = useState(1);
  const [runtime, setRuntime] = useState<ShellRuntime | null>(null);
  const [snapshot, setSnapshot] = useState<RecordingSnapshot | null>(null);
  const content = useRef<HTMLElement>(null);
  const refreshSequence = useRef(0);
  const navRef = useRef(nav);
  navRef.current = nav;

  const report = useCallback(
    (failure: unknown, kind: "none" | "exports" | "onboarding" = "none") => setError({ text: errorText(failure), kind }),
    [],
  );

  // Every library change asks for the lists again, and bursts of them are common (each
  // voiceprint of a backfill, each processed meeting); their queries read every segment, so
  // asks made while a reload runs share one reload after it.
  const refreshLibrary = useMemo(
    () =>
      coalescedRuns(async () => {
        const number = ++refreshSequence.current;
        try {
          const loaded = await loadLibraryLists();
          if (number === refreshSequence.current) setLists(loaded);
        } catch (failure) {
          if (number === refreshSequence.current) report(failure);
        }
      }),
    [report],
  );

  // Settings: theme, time format, key bindings and the interaction log follow every change;
  // once this window is the destination, so do update checks and the recording runtime.
  useEffect(() => {
    let first = true;
    const read = () =>
      loadSettings().then((loaded) => {
        setSettings(loaded);
        setLoadedSettings(loaded);
        applyTheme(loaded.theme);
        if (destinationRef.current === "main") {
          if (updates) applyUpdateSettings(loaded, updates);
          if (!first) void settingsChanged?.().catch(report);
        }
        first = false;
        return loaded;
      });
    void read().catch(report);
    return onSettingsUpdated(read, () => undefined);
  }, [report, updates, settingsChanged]);

  // Start-up: the library and the first window. The lists show as soon as the library is
  // open; stale notes are regenerated behind them, with a count.
  useEffect(() => {
    let live = true;
    void refreshLibrary().then(() => live && setLoading(false));
    void (async () => {
      const prepared = prepare((state) => {
        if (!live) return;
        setStep(state);
        if (state.kind !== "working" || state.step !== "exports") return;
        setPreparing(false);
        const { completed = 0, total = 0 } = state;
        setRegenerating(total > 0 && completed < total ? { completed, total } : null);
      });
      const [preparation, showing] = await Promise.allSettled([prepared, onPrepared ? onPrepared(prepared) : undefined]);
      for (const outcome of [preparation, showing]) if (outcome.status === "rejected" && live) report(outcome.reason);
      if (live && showing.status === "fulfilled") setDestination(showing.value ?? "main");
      if (live) {
        setPreparing(false);
        setRegenerating(null);
      }
      // The lists are shown even when preparing the folders or notes failed.
      await refreshLibrary();
      if (live) setLoading(false);
    })();
    return () => {
      live = false;
    };
  }, [refreshLibrary, report, prepare, onPrepared]);

  // The permission banner of the main window: a permission revoked in the system's settings
  // shows on the next return to the window. Only the newest of overlapping reads counts.
  const [permissions, setPermissions] = useState<PermissionPair | null>(null);
  useEffect(() => {
    if (destination !== "main" || !readPermissions) return;
    let newest = 0;
    const read = () => {
      const number = ++newest;
      readPermissions().then(
        (read) => number === newest && setPermissions(read),
        () => undefined,
      );
    };
    read();
    window.addEventListener("focus", read);
    return () => {
      newest = -1;
      window.removeEventListener("focus", read);
    };
  }, [destination, readPermissions]);

  // Setup finished in the onboarding window: this window takes over.
  useEffect(() => {
    const stop = listen("tolvek:onboarding-complete", () => {
      setDestination("main");
      void switchToMain?.().catch(report);
    });
    return () => void stop.then((unlisten) => unlisten()).catch(() => undefined);
  }, [switchToMain, report]);

  // The main window's services start once it is the destination: the recording runtime
  // (with the tray) and update checks.
  useEffect(() => {
    if (destination !== "main" || loading || preparing) return;
    let live = true;
    if (updates) loadSettings().then((loaded) => live && applyUpdateSettings(loaded, updates), report);
    if (startRuntime) {
      startRuntime((message) => live && setError({ text: message, kind: "none" })).then(
        (started) => live && setRuntime(started),
        (failure) => live && report(failure),
      );
    }
    return () => {
      live = false;
    };
  }, [destination, loading, preparing, startRuntime, updates, report]);

  // Each runtime change that may touch the library refreshes the lists.
  useEffect(() => {
    if (!runtime) return;
    let key = "";
    const take = (next: RecordingSnapshot) => {
      setSnapshot(next);
      const changed = runtimeChangeKey(next);
      if (changed !== key) {
        key = changed;
        void refreshLibrary();
      }
    };
    take(runtime.snapshot());
    const stops = [runtime.subscribe(take), ...(updates ? [followRecordingRuntime(runtime, updates)] : [])];
    return () => stops.forEach((stop) => stop());
  }, [runtime, refreshLibrary, updates]);

  const loadSpeaker = useCallback(
    async (speakerId: number) => {
      try {
        setSpeakerDetail(await getSpeakerDetail(speakerId));
      } catch (failure) {
        report(failure);
        setNav((current) => ({ ...current, speakerId: null }));
      }
    },
    [report],
  );

  // Navigation: lists remember their scroll offset while one of their details is open.
  const navigate = useCallback(
    (next: NavigationState) => {
      const previous = navRef.current;
      const fromList = previous.meetingId === null && previous.speakerId === null;
      const toDetail = next.meetingId !== null || next.speakerId !== null;
      if (fromList && toDetail && content.current) {
        const key = previous.screen;
        memory.writeCursor(key, memory.read(key).cursorId, content.current.scrollTop);
      }
      const backToList = !fromList && next.meetingId === null && next.speakerId === null && next.screen === previous.screen;
      setNav(next);
      if (next.screen !== previous.screen) setPages(1);
      requestAnimationFrame(() => {
        if (content.current) content.current.scrollTop = backToList ? memory.read(next.screen).scrollTop : 0;
      });
    },
    [memory],
  );
  const openMeeting = useCallback(
    (meetingId: number, hit: InitialHit | null = null, returnTo: number | null = null) =>
      navigate({ ...navRef.current, meetingId, hit, returnTo }),
    [navigate],
  );
  const openSpeaker = useCallback(
    (speakerId: number) => {
      setSpeakerDetail(null);
      navigate({ ...home, screen: "speakers", speakerId });
      void loadSpeaker(speakerId);
    },
    [navigate, loadSpeaker],
  );
  const closeMeeting = useCallback(() => {
    const { returnTo, screen } = navRef.current;
    if (returnTo !== null) {
      navigate({ ...home, screen: "speakers", speakerId: returnTo });
      void loadSpeaker(returnTo);
    } else navigate({ ...home, screen });
  }, [navigate, loadSpeaker]);

  const openSettings = useCallback((target: SettingsTarget) => setSettingsTarget(target), []);

  // Other windows (tray popover, widget) ask for a screen.
  useEffect(() => {
    const stop = listen<{ to?: string; meetingId?: unknown; pageId?: unknown }>("tolvek:navigate", ({ payload }) => {
      if (payload?.to === "meetings" || payload?.to === "speakers") navigate({ ...home, screen: payload.to });
      else if (payload?.to === "meeting" && Number.isInteger(payload.meetingId)) openMeeting(payload.meetingId as number);
      else if (payload?.to === "settings") openSettings({ pageId: typeof payload.pageId === "string" ? payload.pageId : "general" });
    });
    return () => void stop.then((unlisten) => unlisten()).catch(() => undefined);
  }, [navigate, openMeeting, openSettings]);

  // One key listener for the window; the registry decides what runs.
  const scope: Scope = nav.meetingId !== null ? "meeting" : nav.speakerId !== null ? "speaker" : nav.screen;
  const bindings = useMemo(() => effectiveBindings(registry.definitions, settings.shortcutBindings), [registry, settings.shortcutBindings]);
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.isComposing) return;
      handleCommandKey(event, registry, scope, settings.shortcutBindings);
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, [registry, scope, settings.shortcutBindings]);

  useCommand("navigation.meetings", { run: () => navigate({ ...home, screen: "meetings" }) }, true, registry);
  useCommand("navigation.speakers", { run: () => navigate({ ...home, screen: "speakers" }) }, true, registry);
  useCommand("navigation.settings", { run: () => openSettings({ pageId: "general" }), isAvailable: () => !loading }, true, registry);
  useCommand("help.shortcuts", { run: () => setSheetOpen(true) }, true, registry);
  useCommand(
    "recording.start",
    { run: () => void runtime?.userStart().catch(report), isAvailable: () => runtime !== null && snapshot?.phase === "idle" },
    true,
    registry,
  );
  useCommand("overlay.dismiss", { run: closeMeeting }, nav.meetingId !== null, registry);

  // The command bar, and the transcript search it hands to the meetings list.
  const [listSearch, setListSearch] = useState<{ query: string; id: number } | null>(null);
  // The list renders a hundred rows: what it is handed stays the same object unless it changed.
  const openFromList = useCallback((id: number, hit?: InitialHit) => openMeeting(id, hit ?? null), [openMeeting]);
  const listSearchApplied = useCallback((id: number) => setListSearch((current) => (current?.id === id ? null : current)), []);
  const listSearchSequence = useRef(0);
  const commandBar = useCommandBar({
    registry,
    scope,
    meetings: lists.meetings,
    progress: snapshot?.progress ?? noProgress,
    meetingTitle: nav.meetingId === null ? null : (lists.meetings.find((meeting) => meeting.id === nav.meetingId)?.title ?? null),
    openMeeting: (meetingId) => openMeeting(meetingId),
    openSpeaker: (speakerId) => {
      setSettingsTarget(null);
      openSpeaker(speakerId);
    },
    openSettings,
    searchTranscripts: (query) => {
      navigate({ ...home, screen: "meetings" });
      setPages(1);
      setListSearch({ query, id: ++listSearchSequence.current });
    },
  });

  const onMeetingChanged = useCallback(() => {
    void refreshLibrary();
  }, [refreshLibrary]);

  // The lists show what the library holds whatever happened; a rename whose files could not
  // follow is kept, and its files wait for "Retry exports".
  const renameSave = async (meeting: MeetingRow, title: string) => {
    try {
      const warning = await runMeetingOperation(() => renameAndExport(meeting.id, title));
      if (warning !== null) {
        setPendingExports((ids) => [...new Set([...ids, meeting.id])]);
        setError({ text: warning, kind: "exports" });
      }
    } finally {
      await refreshLibrary();
    }
  };

  // After a speaker change, rewrite the affected meetings' files; failures stay pending.
  const afterSpeakerChange = async (affected: readonly number[], showSpeaker?: number) => {
    const ids = [...new Set([...pendingExports, ...affected])];
    try {
      if (ids.length > 0) await writeExports(ids);
      setPendingExports([]);
    } catch (failure) {
      setPendingExports(ids);
      report(failure, "exports");
    }
    await refreshLibrary();
    // After a merge the surviving speaker's page replaces the removed one's.
    if (showSpeaker !== undefined) return openSpeaker(showSpeaker);
    const { speakerId } = navRef.current;
    if (speakerId !== null) await loadSpeaker(speakerId);
  };
  const retryExports = () =>
    void runMeetingOperation(async () => {
      setError(null);
      await writeExports(pendingExports);
      setPendingExports([]);
      await refreshLibrary();
    }).catch((failure) => report(failure, "exports"));

  const openOnboarding = () => {
    setError(null);
    showOnboarding?.().catch((failure) => report(failure, "onboarding"));
  };

  const processingOf = (meetingId: number) => ({
    active: snapshot?.processing.includes(meetingId) ?? false,
    queued: snapshot?.queued.includes(meetingId) ?? false,
    progress: snapshot?.progress[meetingId] ?? null,
  });
  const idle = snapshot === null || snapshot.phase === "idle";

  let screen;
  if (loading) {
    const stepShown = step?.kind === "working" && (step.step === "folders" || (step.step === "exports" && (step.total ?? 0) > 0));
    const text = step && stepShown ? upgradeStepText(step) : "Loading meetings…";
    screen = (
      <p className="loading-line" role="status">
        {text}
      </p>
    );
  } else if (nav.meetingId !== null) {
    screen = (
      <MeetingDetailView
        key={nav.meetingId}
        meetingId={nav.meetingId}
        initialHit={nav.hit}
        dataRevision={dataRevision}
        runtimeIdle={idle}
        playbackBlocked={!idle}
        processing={processingOf(nav.meetingId)}
        onBack={closeMeeting}
        onChanged={onMeetingChanged}
        onRetryTranscription={async (id, expected) => {
          if (!runtime) throw new Error("Recording is not ready yet.");
          await runtime.retryTranscription(id, expected);
        }}
        onDeleteMeeting={async (id) => {
          if (!runtime) throw new Error("Recording is not ready yet.");
          await runtime.deleteMeeting(id);
          await refreshLibrary();
        }}
        onComputeVoiceprints={runtime?.computeVoiceprints ? (id) => runtime.computeVoiceprints!(id) : undefined}
        onSpeakerConfirmed={async (meetingId, speakerId) => {
          const result = await rematchForConfirmedSpeaker(meetingId, speakerId);
          await refreshLibrary();
          return result;
        }}
      />
    );
  } else if (nav.speakerId !== null) {
    screen = speakerDetail ? (
      <SpeakerDetailView
        key={speakerDetail.id}
        detail={speakerDetail}
        memory={memory}
        onBack={() => {
          setSpeakerDetail(null);
          navigate({ ...home, screen: "speakers" });
        }}
        onOpenMeeting={(meetingId) => openMeeting(meetingId, null, speakerDetail.id)}
        onChanged={afterSpeakerChange}
      />
    ) : (
      <p className="loading-line" role="status">
        Loading speaker…
      </p>
    );
  } else if (nav.screen === "meetings") {
    screen = (
      <MeetingsListView
        meetings={lists.meetings}
        speakerNames={lists.speakerNames}
        unassignedCounts={lists.unassigned}
        progress={snapshot?.progress ?? noProgress}
        pages={pages}
        onPagesChange={setPages}
        onOpen={openFromList}
        onRename={setRenaming}
        memory={memory}
        initialSearch={listSearch}
        onSearchApplied={listSearchApplied}
      />
    );
  } else {
    screen = (
      <SpeakersView
        rows={lists.directory}
        backfill={snapshot ? snapshot.voiceprintBackfill : null}
        memory={memory}
        onOpen={openSpeaker}
        onChanged={() => void refreshLibrary()}
      />
    );
  }

  return (
    <ShortcutContext.Provider value={{ registry, bindings }}>
      <TimeFormatContext.Provider value={settings.timeFormat}>
        {logInteractions ? <MainWindowLog screen={nav.screen} settings={loadedSettings} /> : null}
        <div className="app-shell" inert={settingsTarget !== null} aria-hidden={settingsTarget !== null || undefined}>
          <Sidebar
            section={nav.screen}
            meetings={lists.meetings}
            speakers={lists.speakers}
            loading={loading}
            snapshot={snapshot}
            onNavigate={(screenName) => navigate({ ...home, screen: screenName })}
            settingsOpen={settingsTarget !== null}
            onOpenSettings={() => openSettings({ pageId: "general" })}
            onSearch={() => commandBar.open(false)}
          />
          <div className="app-main">
            <PermissionWarning
              permissions={permissions}
              onOpenPermissions={() => {
                if (permissions) void openExternal(privacySettingsUrlForMissing(permissions)).catch(report);
              }}
            />
            {regenerating ? (
              <p className="background-work" role="status">
                Regenerating notes: {regenerating.completed} of {regenerating.total}
              </p>
            ) : null}
            {error ? (
              <div className="operation-error" role="alert">
                <span>{error.text}</span>
                {error.kind === "onboarding" ? (
                  <Button size="sm" disabled={loading} onClick={openOnboarding}>
                    Retry onboarding
                  </Button>
                ) : error.kind === "exports" || pendingExports.length > 0 ? (
                  <Button size="sm" disabled={loading} onClick={retryExports}>
                    Retry exports
                  </Button>
                ) : null}
              </div>
            ) : null}
            <main ref={content} className={nav.meetingId !== null ? "app-content meeting-content" : "app-content"}>
              <div className="content-drag-strip" data-drag-region="" />
              {screen}
            </main>
          </div>
        </div>
        {renaming ? <RenameMeetingDialog meeting={renaming} onSave={(title) => renameSave(renaming, title)} onClose={() => setRenaming(null)} /> : null}
        {sheetOpen ? (
          <ShortcutSheet
            overrides={settings.shortcutBindings}
            onClose={() => setSheetOpen(false)}
            onOpenKeyboardSettings={() => {
              setSheetOpen(false);
              openSettings({ pageId: "keyboard" });
            }}
          />
        ) : null}
        {commandBar.element}
        {settingsTarget !== null ? (
          <SettingsModal
            target={settingsTarget}
            onTargetChange={setSettingsTarget}
            onClose={() => setSettingsTarget(null)}
            onChange={() => {
              setDataRevision((revision) => revision + 1);
              void refreshLibrary();
            }}
            onTheme={applyTheme}
            onTimeFormat={(timeFormat) => setSettings((current) => ({ ...current, timeFormat }))}
            onShortcutBindings={(shortcutBindings) => {
              setSettings((current) => ({ ...current, shortcutBindings }));
              void muteShortcut?.update(shortcutBindings).catch(() => undefined);
            }}
            {...(muteShortcut ? { muteShortcut } : {})}
            registry={registry}
            showOnboarding={openOnboarding}
            resetOutputRouteAnswers={async () => {
              if (!runtime?.resetOutputRouteAnswers) return false;
              await runtime.resetOutputRouteAnswers();
              return true;
            }}
            {...(updates ? { updates } : {})}
          />
        ) : null}
      </TimeFormatContext.Provider>
    </ShortcutContext.Provider>
  );
}
