// Where the main window is: one screen, and at most one meeting or speaker open over it.
// Lists remember their scroll offset while one of their details is open.
import { useCallback, useMemo, useRef, useState } from "react";
import type { InitialHit } from "../meetings/detail/MeetingDetailView";
import { getSpeakerDetail, type SpeakerDetail } from "../speakers/SpeakerDirectory";
import { ListMemory } from "../ui/ListMemory";
import type { NavigationState } from "./MainScreen";

export const home: NavigationState = { screen: "meetings", meetingId: null, speakerId: null, hit: null, returnTo: null };

export function useMainNavigation(report: (failure: unknown) => void) {
  const memory = useMemo(() => new ListMemory(), []);
  const [nav, setNav] = useState<NavigationState>(home);
  const [speakerDetail, setSpeakerDetail] = useState<SpeakerDetail | null>(null);
  const [pages, setPages] = useState(1);
  const content = useRef<HTMLElement>(null);
  const navRef = useRef(nav);
  navRef.current = nav;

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
  const closeSpeaker = useCallback(() => {
    setSpeakerDetail(null);
    navigate({ ...home, screen: "speakers" });
  }, [navigate]);

  return {
    nav,
    navRef,
    memory,
    content,
    speakerDetail,
    pages,
    setPages,
    navigate,
    loadSpeaker,
    openMeeting,
    openSpeaker,
    closeMeeting,
    closeSpeaker,
  };
}
