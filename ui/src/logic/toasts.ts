// The toast stack of the main window: at most four shown, the newest last.

export interface ToastAction { label: string; run: () => void }
// `whole`: the text is shown in full over several lines instead of cut to one (an answer that
// tells the user what to do).
// `offer`: the link the toast offers to download; such a toast is withdrawn once the link is in the
// list, and is not drawn over an open dialog.
export interface Toast { title: string; text?: string; action?: ToastAction; bad?: boolean; ttl?: number; whole?: boolean; offer?: string }
export interface ShownToast extends Toast { id: number }

export const DEFAULT_TTL = 5000;

// The id is the time it was shown plus a random fraction, so two toasts of one millisecond differ.
export const new_toast = (toast: Toast, now: number = Date.now()): ShownToast => ({ ...toast, id: now + Math.random() });

// A toast that stays until it is closed (a notice about the data files): never pushed out by
// newer toasts, which take the places that are left.
export const STAYS = Number.POSITIVE_INFINITY;
export const stays = (t: Toast): boolean => t.ttl === STAYS;

export function push_toast(stack: ShownToast[], shown: ShownToast): ShownToast[] {
  const next = [...stack, shown];
  while (next.length > 4) {
    const oldest = next.findIndex((t) => !stays(t));
    next.splice(oldest >= 0 ? oldest : 0, 1);
  }
  return next;
}

export const drop_toast = (stack: ShownToast[], id: number): ShownToast[] => stack.filter((t) => t.id !== id);

export const ttl_of = (t: Toast): number => t.ttl ?? DEFAULT_TTL;

// The toasts that stay when the offers of `links` are withdrawn.
export const withdraw_offers = (stack: ShownToast[], taken: (link: string) => boolean): ShownToast[] =>
  stack.filter((t) => t.offer === undefined || !taken(t.offer));
