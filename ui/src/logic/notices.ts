// The notices about the data files: each is shown once, as a red toast that stays until it is
// closed, whether it came with the start-up list or as an event later.
import type { Notice } from "../api";
import { STAYS, type Toast } from "./toasts";

export const notice_toast = (n: Notice): Toast => ({ title: n.title, text: n.text, bad: true, whole: true, ttl: STAYS });

// Remembers the serials shown; gives back the notices not shown yet.
export function unseen(seen: Set<number>, notices: Notice[]): Notice[] {
  const fresh = notices.filter((n) => !seen.has(n.serial));
  for (const n of fresh) seen.add(n.serial);
  return fresh;
}
