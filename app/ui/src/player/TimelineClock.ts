// The length of the meeting's timeline (player, speaker map) for the times shown beside it:
// the transcript's stamps, the deleted text and the speaker editor say a time in the same
// form as the player does.
import { createContext, useContext } from "react";
import { timelineClock } from "../ui/TimeFormat";

/** Seconds; 0 where no meeting gives one (the form then follows each time alone). */
export const TimelineTotal = createContext(0);

/** A time of the shown meeting in its timeline's form. */
export function useTimelineClock(): (seconds: number) => string {
  const total = useContext(TimelineTotal);
  return (seconds) => timelineClock(seconds, total);
}
