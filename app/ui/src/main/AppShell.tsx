// The main window's frame: the sidebar, exactly one screen in the content area, the
// operation error, the keyboard, and the library lists every screen reads.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { errorText } from "../shared/errors";
import { MainWindowLog } from "../diagnostics/MainWindowLog";
import type { InitialHit } from "../meetings/detail/MeetingDetailView";
import type { MeetingRow } from "../meetings/types";
import type { Destination } from "../onboarding/FirstWindow";
import { PermissionWarning } from "../onboarding/PermissionWarning";
import type { PermissionPair } from "../engine/EngineValues";
import { openExternal, privacySettingsUrlForMissing } from "../engine/EnginePresentation";
import { defaultSettings, type Settings } from "../settings/Settings";
import { loadSettings, onSettingsUpdated } from "../settings/SettingsStore";
import { CommandRegistry } from "../shortcuts/CommandRegistry";
import type { Scope } from "../shortcuts/CommandTable";
import { ShortcutContext, useCommand } from "../shortcuts/ShortcutContext";
import { applyTheme } from "../theme/applyTheme";
import { TimeFormatContext } from "../ui/TimeFormatContext";
import { applyUpdateSettings } from "../updates/ApplicationUpdates";
import type { UpdateController } from "../updates/UpdateController";
import { useCommandBar } from "./CommandBar";
import { useLibraryLists, type ListsRead } from "./LibraryLists";
import { MainOverlays, type MuteShortcutView, type SettingsTarget } from "./MainOverlays";
import { MainScreen, noProgress } from "./MainScreen";
import { loadingText, prepareAtOnce, type UpgradeState } from "./Preparation";
import { followNavigationRequests, followOnboardingCompletion } from "./ShellRequests";
import { Sidebar } from "./Sidebar";
import { OperationError, type OperationFailure } from "./OperationError";
import { usePermissions } from "./usePermissions";
import { home, useMainNavigation } from "./useMainNavigation";
import { useMeetingExports } from "./useMeetingExports";
import { useShellRuntime, type ShellRuntime } from "./useShellRuntime";
import { useWindowKeys } from "./useWindowKeys";
import "./main.css";

export { loadLibraryLists, runtimeChangeKey, type LibraryLists } from "./LibraryLists";
export type { NavigationState } from "./MainScreen";
export type { ShellRuntime } from "./useShellRuntime";

export interface AppShellProps {
  /** Opens, migrates and prepares the library; reports each step. */
  prepare?: (report: (state: UpgradeState) => void) => Promise<void>;
  /** The lists have been handed to the screens for the first time (or failed to load). */
  onListsShown?: () => void;
  /** The lists' first read, when the page asked for it before the shell was drawn. */
  firstLists?: ListsRead;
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
  prepare = prepareAtOnce,
  onPrepared,
  onListsShown,
  firstLists,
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
  const [settings, setSettings] = useState<Settings>(defaultSettings);
  const [loadedSettings, setLoadedSettings] = useState<Settings | null>(null);
  const [destination, setDestination] = useState<Destination | "checking">("checking");
  const destinationRef = useRef(destination);
  destinationRef.current = destination;
  const [settingsTarget, setSettingsTarget] = useState<SettingsTarget | null>(null);
  const [dataRevision, setDataRevision] = useState(0);
  // `preparing`: the meeting folders are not known yet (the recording runtime waits for
  // them). The notes are regenerated behind the lists.
  const [preparing, setPreparing] = useState(true);
  const [regenerating, setRegenerating] = useState<{ completed: number; total: number } | null>(null);
  const [step, setStep] = useState<UpgradeState | null>(null);
  const [error, setError] = useState<OperationFailure | null>(null);
  const [renaming, setRenaming] = useState<MeetingRow | null>(null);
  const [sheetOpen, setSheetOpen] = useState(false);
  const report = useCallback(
    (failure: unknown, kind: OperationFailure["kind"] = "none") => setError({ text: errorText(failure), kind }),
    [],
  );
  const { nav, navRef, memory, content, speakerDetail, pages, setPages, ...moves } = useMainNavigation(report);
  const { navigate, loadSpeaker, openMeeting, openSpeaker, closeMeeting, closeSpeaker } = moves;

  // `loading`: the lists are not shown yet.
  const { lists, shown, refreshLibrary } = useLibraryLists(report, firstLists, onListsShown);
  const loading = !shown;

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
    void (async () => {
      const prepared = prepare((state) => {
        if (!live) return;
        setStep(state);
        if (state.kind !== "working" || state.step !== "exports") return;
        setPreparing(false);
        const { completed = 0, total = 0 } = state;
        setRegenerating(total > 0 && completed < total ? { completed, total } : null);
      });
      // The first window's decision reads the settings: asked before the lists, it is
      // answered first by the library, which takes one query at a time.
      const showing = onPrepared ? onPrepared(prepared) : undefined;
      void refreshLibrary();
      const [preparation, shownWindow] = await Promise.allSettled([prepared, showing]);
      for (const outcome of [preparation, shownWindow]) if (outcome.status === "rejected" && live) report(outcome.reason);
      if (live && shownWindow.status === "fulfilled") setDestination(shownWindow.value ?? "main");
      if (live) {
        setPreparing(false);
        setRegenerating(null);
      }
      // The lists are shown even when preparing the folders or notes failed.
      await refreshLibrary();
    })();
    return () => {
      live = false;
    };
  }, [refreshLibrary, report, prepare, onPrepared]);

  // The permission banner of the main window.
  const permissions = usePermissions(destination === "main", readPermissions);

  // Setup finished in the onboarding window: this window takes over.
  useEffect(
    () =>
      followOnboardingCompletion(() => {
        setDestination("main");
        void switchToMain?.().catch(report);
      }),
    [switchToMain, report],
  );

  const showMessage = useCallback((message: string) => setError({ text: message, kind: "none" }), []);
  const { runtime, snapshot } = useShellRuntime({
    ready: !loading && !preparing,
    destination,
    startRuntime,
    updates,
    refreshLibrary,
    report,
    showMessage,
  });

  const openSettings = useCallback((target: SettingsTarget) => setSettingsTarget(target), []);

  // Other windows (tray popover, widget) ask for a screen.
  useEffect(
    () =>
      followNavigationRequests((request) => {
        if (request.to === "meeting") openMeeting(request.meetingId);
        else if (request.to === "settings") openSettings({ pageId: request.pageId });
        else navigate({ ...home, screen: request.to });
      }),
    [navigate, openMeeting, openSettings],
  );

  const scope: Scope = nav.meetingId !== null ? "meeting" : nav.speakerId !== null ? "speaker" : nav.screen;
  const bindings = useWindowKeys(registry, scope, settings.shortcutBindings);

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

  const { pendingExports, renameSave, afterSpeakerChange, retryExports } = useMeetingExports({
    refreshLibrary,
    report,
    showWarning: (text) => setError(text === null ? null : { text, kind: "exports" }),
    openSpeaker,
    reloadOpenSpeaker: async () => {
      const { speakerId } = navRef.current;
      if (speakerId !== null) await loadSpeaker(speakerId);
    },
  });

  const openOnboarding = () => {
    setError(null);
    showOnboarding?.().catch((failure) => report(failure, "onboarding"));
  };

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
            regenerating={regenerating}
          />
          <div className="app-main">
            <PermissionWarning
              permissions={permissions}
              onOpenPermissions={() => {
                if (permissions) void openExternal(privacySettingsUrlForMissing(permissions)).catch(report);
              }}
            />
            <OperationError
              error={error}
              exportsPending={pendingExports.length > 0}
              disabled={loading}
              onRetryOnboarding={openOnboarding}
              onRetryExports={retryExports}
            />
            <main ref={content} className={nav.meetingId !== null ? "app-content meeting-content" : "app-content"}>
              <div className="content-drag-strip" data-drag-region="" />
              <MainScreen
                loadingText={loading ? loadingText(step) : null}
                nav={nav}
                lists={lists}
                snapshot={snapshot}
                runtime={runtime}
                memory={memory}
                dataRevision={dataRevision}
                speakerDetail={speakerDetail}
                pages={pages}
                onPagesChange={setPages}
                listSearch={listSearch}
                onListSearchApplied={listSearchApplied}
                openFromList={openFromList}
                onRename={setRenaming}
                openMeeting={openMeeting}
                openSpeaker={openSpeaker}
                closeMeeting={closeMeeting}
                closeSpeaker={closeSpeaker}
                refreshLibrary={refreshLibrary}
                onMeetingChanged={onMeetingChanged}
                onSpeakerChange={afterSpeakerChange}
              />
            </main>
          </div>
        </div>
        <MainOverlays
          renaming={renaming}
          onRenameSave={renameSave}
          onRenameClose={() => setRenaming(null)}
          sheetOpen={sheetOpen}
          shortcutOverrides={settings.shortcutBindings}
          onSheetClose={() => setSheetOpen(false)}
          onSheetKeyboardSettings={() => {
            setSheetOpen(false);
            openSettings({ pageId: "keyboard" });
          }}
          commandBar={commandBar.element}
          settings={
            settingsTarget === null
              ? null
              : {
                  target: settingsTarget,
                  onTargetChange: setSettingsTarget,
                  onClose: () => setSettingsTarget(null),
                  onChange: () => {
                    setDataRevision((revision) => revision + 1);
                    void refreshLibrary();
                  },
                  onTheme: applyTheme,
                  onTimeFormat: (timeFormat) => setSettings((current) => ({ ...current, timeFormat })),
                  onShortcutBindings: (shortcutBindings) => {
                    setSettings((current) => ({ ...current, shortcutBindings }));
                    void muteShortcut?.update(shortcutBindings).catch(() => undefined);
                  },
                  ...(muteShortcut ? { muteShortcut } : {}),
                  registry,
                  showOnboarding: openOnboarding,
                  resetOutputRouteAnswers: async () => {
                    if (!runtime?.resetOutputRouteAnswers) return false;
                    await runtime.resetOutputRouteAnswers();
                    return true;
                  },
                  ...(updates ? { updates } : {}),
                }
          }
        />
      </TimeFormatContext.Provider>
    </ShortcutContext.Provider>
  );
}
