// The body of the main window's list: rows, the empty state and the details pane.
import { AnimatePresence, motion } from "motion/react";
import React, { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent, type ReactNode } from "react";
import { display_address, display_name, is_finished, source_link } from "../logic/format";
import {
  in_view, reveal_scroll, window_slice, bar_state, connection_blocks, description_change, engine_cell, meta_items, row_buttons, row_height,
  row_progress, shows_connections_map, size_detail,
} from "../logic/rows";
import type { Download, Schedule } from "../types";
import { category_icon, Icon } from "./Icon";
import { SPRING } from "./motion";

export interface RowHandlers {
  click: (id: string, e: MouseEvent) => void;
  double: (d: Download) => void;
  menu: (d: Download, x: number, y: number) => void;
  button: (d: Download, name: string) => void;
  // Enter: this row alone becomes the selection (its details open); Space: toggled in the selection.
  key: (d: Download, key: "enter" | "space") => void;
  // The arrows, Home and End took the focus from one row to another, with these keys held.
  move: (from: string, to: string, mods: { shift: boolean; ctrl: boolean }) => void;
}

// Whether the last thing the user did was a key press rather than a press of the mouse. The desktop
// web view shows no focus ring on a row that a script focused after a click, even when keys moved
// it there: the list marks the row itself when keys brought the focus.
let keys_last = false;
if (typeof window !== "undefined") {
  window.addEventListener("keydown", () => { keys_last = true; }, true);
  window.addEventListener("mousedown", () => { keys_last = false; }, true);
}

// Arrow keys move the focus between rows, and the owner of the list moves the selection with it
// (`move`); the focused row is the list's one tab stop. Home and End go to the list's ends, which a
// long list may not have drawn yet.
function row_key(e: React.KeyboardEvent<HTMLElement>, d: Download, h: RowHandlers, nav: ListNav) {
  if (e.target !== e.currentTarget) return;
  const row = e.currentTarget;
  const mods = { shift: e.shiftKey, ctrl: e.ctrlKey || e.metaKey };
  const { jump } = nav;
  // A removed row stays in the page while it slides away: the keys pass over it.
  const sibling = (from: Element, down: boolean) => {
    let at = (down ? from.nextElementSibling : from.previousElementSibling) as HTMLElement | null;
    while (at?.dataset.id && !nav.listed(at.dataset.id)) at = (down ? at.nextElementSibling : at.previousElementSibling) as HTMLElement | null;
    return at;
  };
  let to: HTMLElement | null | undefined = null;
  if (e.key === "ArrowDown") to = sibling(row, true);
  else if (e.key === "ArrowUp") to = sibling(row, false);
  else if (e.key === "Home" || e.key === "End") {
    const id = jump(e.key === "Home" ? "first" : "last");
    if (id !== null) h.move(d.id, id, mods);
  } else if (e.key === "Enter") h.key(d, "enter");
  else if (e.key === " ") h.key(d, "space");
  else if (e.key === "ContextMenu" || (e.shiftKey && e.key === "F10")) {
    const r = row.getBoundingClientRect();
    h.menu(d, r.left + 40, r.top + r.height / 2);
  } else return;
  e.preventDefault();
  if (to?.classList.contains("row") && to.dataset.id) {
    to.focus();
    h.move(d.id, to.dataset.id, mods);
  }
}

const BUTTON_ICONS: Record<string, string> = { open: "open", folder: "folder", stop: "pause", retry: "retry", resume: "play" };

function Thumb({ d }: { d: Download }) {
  const [failed, setFailed] = useState(false);
  return (
    <div className="ficon" role="gridcell">
      {d.thumbnail && !failed
        ? <img src={d.thumbnail} alt="" onError={() => setFailed(true)} />
        : <Icon name={category_icon(d.category)} size={20} />}
    </div>
  );
}

// Only the focused row's buttons are tab stops; the list is one stop, its rows are moved with arrows.
// `now` moves on once a minute for rows finished within the last day only, so that their
// "min ago" follows the clock while the other rows are left alone.
// `schedule` is given to rows of the scheduled queue only, which say when the scheduler starts them.
const RowBody = memo(function RowBody({ d, h, current, now, schedule }: {
  d: Download; h: RowHandlers; current: boolean; now: number; schedule?: Schedule | null;
}) {
  const finished = is_finished(d.status);
  const bar = bar_state(d);
  const p = row_progress(d);
  const indeterminate = !d.total && bar === "active";
  return (
    <>
      <Thumb d={d} />
      <div className="rmain" role="gridcell">
        <div className="rtitle" title={d.fileName}>{display_name(d)}</div>
        <div className="meta">
          {meta_items(d, now || Date.now(), schedule).map((m, i) => (
            <span key={i} className={m.kind === "status" ? `st st-${d.status}` : m.kind === "description" ? "mdesc" : m.kind === "verified" ? "mok" : undefined}
              title={m.kind === "description" ? d.description ?? "" : undefined}>{m.text}</span>
          ))}
        </div>
        {!finished && (
          <div className={`bar${indeterminate ? " indeterminate" : ""}`}>
            <div className={`fill${bar ? ` ${bar}` : ""}`} style={{ width: d.total ? `${p}%` : 0 }} />
          </div>
        )}
        {d.error && <div className="err" title={d.error}>{d.error}</div>}
      </div>
      <div className="ractions" role="gridcell" onClick={(e) => e.stopPropagation()} onDoubleClick={(e) => e.stopPropagation()}>
        {row_buttons(d).map((b) => (
          <button key={b.name} className="icon-btn" tabIndex={current ? 0 : -1} title={b.label} aria-label={b.label} onClick={() => h.button(d, b.name)}>
            <Icon name={BUTTON_ICONS[b.name]} size={17} />
          </button>
        ))}
        <button className="icon-btn" tabIndex={current ? 0 : -1} title="More" aria-label="More" aria-haspopup="menu" onClick={(e) => {
          // From the keyboard the click has no pointer position: the menu opens under the button.
          const r = e.currentTarget.getBoundingClientRect();
          if (e.detail === 0) h.menu(d, r.left, r.bottom + 4);
          else h.menu(d, e.clientX, e.clientY);
        }}>
          <Icon name="more" size={17} />
        </button>
      </div>
    </>
  );
});

// How the keys find their way in the list: its ends (Home, End) and whether a row is still listed.
interface ListNav {
  jump: (end: "first" | "last") => string | null;
  listed: (id: string) => boolean;
}

function rowProps(d: Download, selected: boolean, h: RowHandlers, current: boolean, setCurrent: (id: string) => void,
  nav: ListNav, keyed: boolean, setKeyed: (id: string | null) => void) {
  return {
    className: `row${selected ? " sel" : ""}${keyed ? " kfocus" : ""}`,
    "data-id": d.id,
    role: "row",
    "aria-selected": selected,
    tabIndex: current ? 0 : -1,
    onFocus: (e: React.FocusEvent) => {
      if (e.target !== e.currentTarget) return;
      setCurrent(d.id);
      setKeyed(keys_last ? d.id : null);
    },
    onBlur: (e: React.FocusEvent) => {
      if (e.target === e.currentTarget) setKeyed(null);
    },
    onKeyDown: (e: React.KeyboardEvent<HTMLElement>) => row_key(e, d, h, nav),
    onClick: (e: MouseEvent) => {
      e.stopPropagation();
      h.click(d.id, e);
    },
    onDoubleClick: () => {
      if (is_finished(d.status)) h.double(d);
    },
    onContextMenu: (e: MouseEvent) => {
      e.preventDefault();
      e.stopPropagation();
      h.menu(d, e.clientX, e.clientY);
    },
  };
}

// Past this many rows only the rows near the viewport are drawn.
export const WINDOW_FROM = 300;

// A finished row says how long ago it finished ("5 min ago", "3 h ago") for a day; after that it
// shows its date, which no clock changes.
const SAYS_HOW_LONG_AGO_MS = 86_400_000;

// Whether the row's text follows the clock: finished within the last day (and a minute, so the
// tick that turns "23 h ago" into the date still comes).
function follows_clock(d: Download, now: number): boolean {
  return is_finished(d.status) && typeof d.finishedAt === "number" && d.finishedAt > 0 &&
    now - d.finishedAt < SAYS_HOW_LONG_AGO_MS + 60_000;
}

// The time finished rows measure "min ago" from: it moves once a minute while a row that says
// how long ago it finished is shown. A list of older rows is never drawn again for the clock
// (the web view's memory grew with every such redraw of a long list left open).
function useMinuteClock(on: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!on) return;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), 60_000);
    return () => clearInterval(t);
  }, [on]);
  return now;
}

// The row that takes the place of `gone` when it leaves the list: the next of the rows shown
// before that is still listed, else the nearest one before it; none when none is left.
function replacement(before: string[], gone: string, listed: Set<string>): string | null {
  const at = before.indexOf(gone);
  if (at < 0) return listed.values().next().value ?? null;
  for (let i = at + 1; i < before.length; i++) if (listed.has(before[i])) return before[i];
  for (let i = at - 1; i >= 0; i--) if (listed.has(before[i])) return before[i];
  return null;
}

export function DownloadList(props: {
  visible: Download[]; total: number; selected: Set<string>; handlers: RowHandlers; onEmptyClick: () => void;
  // The scheduler's window, for the rows waiting for it.
  schedule?: Schedule | null;
  // The row the details pane below the list shows: kept in view while the pane opens.
  revealed?: string | null;
  // Changes whenever a row's place or drawn height may change (not on live figures alone).
  layoutKey: unknown;
  // Told which row has the focus ring (the keyboard's row), or none.
  onRing?: (id: string | null) => void;
  // Changes when what the list shows is chosen anew (a search, a filter): the list goes back to
  // its top, where the first of the rows now shown stand.
  topKey?: unknown;
  // A download just added: scrolled into view when the list shows it (a new object each time).
  added?: { id: string } | null;
}) {
  const { visible, selected, handlers } = props;
  // Offsets of every row, worked out again only when the layout may have changed.
  const offsets = useMemo(() => {
    const tops = new Float64Array(visible.length + 1);
    visible.forEach((d, i) => { tops[i + 1] = tops[i] + row_height(d); });
    return tops;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.layoutKey, visible.length]);
  const scroller = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 800 });
  const [focused, setFocused] = useState<string | null>(null);
  // The row that has the focus from the keyboard: drawn with the focus ring.
  const [keyed, setKeyed] = useState<string | null>(null);
  const onRing = props.onRing;
  useEffect(() => onRing?.(keyed), [keyed, onRing]);
  // The row that takes the focus from the keyboard: the focused one while it is listed, else
  // the first selected one, else the first.
  const current = focused !== null && visible.some((d) => d.id === focused)
    ? focused
    : visible.find((d) => selected.has(d.id))?.id ?? visible[0]?.id ?? null;
  const windowed = visible.length > WINDOW_FROM;
  const now = useMinuteClock(visible.some((d) => follows_clock(d, Date.now())));
  // Home and End: the end row is scrolled into the drawn part first, then takes the focus.
  const focusAfter = useRef<string | null>(null);
  const jump = (end: "first" | "last"): string | null => {
    const target = end === "first" ? visible[0] : visible.at(-1);
    const el = scroller.current;
    if (!target || !el) return null;
    const top = end === "first" ? 0 : Math.max(0, offsets[visible.length] - el.clientHeight);
    el.scrollTop = top;
    focusAfter.current = target.id;
    setFocused(target.id);
    setView({ top, height: el.clientHeight });
    return target.id;
  };
  const listedIds = useMemo(() => new Set(visible.map((d) => d.id)), [visible]);
  const nav: ListNav = { jump, listed: (id) => listedIds.has(id) };
  // The focused row left the list (removed): the keyboard goes to the row that took its place,
  // or the one before it at the end, as in a file manager, so that the keys go on from there;
  // with no row left, to the list itself. Only when the keyboard was in the list.
  const shownBefore = useRef<string[]>([]);
  // Whether the keyboard is in the list: a removed row takes the focus out of the page with it,
  // which tells nothing of where it was.
  const keysInList = useRef(false);
  const onFocusIn = () => { keysInList.current = true; };
  const onFocusOut = (e: React.FocusEvent) => {
    const to = e.relatedTarget as Node | null;
    if (to ? !scroller.current?.contains(to) : (e.target as Node).isConnected) keysInList.current = false;
  };
  useLayoutEffect(() => {
    const before = shownBefore.current;
    shownBefore.current = visible.map((d) => d.id);
    if (focused === null || listedIds.has(focused) || !keysInList.current) return;
    const active = document.activeElement;
    if (active && active !== document.body && !scroller.current?.contains(active)) return;
    const to = replacement(before, focused, listedIds);
    setFocused(to);
    if (to === null) scroller.current?.focus();
    else focusAfter.current = to;
  }, [visible]); // eslint-disable-line react-hooks/exhaustive-deps
  useLayoutEffect(() => {
    const id = focusAfter.current;
    if (id === null) return;
    const rows = scroller.current?.querySelectorAll<HTMLElement>(":scope > .row") ?? [];
    focusAfter.current = null;
    for (const r of rows) if (r.dataset.id === id) r.focus();
  });
  // Where the shown row stands in the scrolled content, when it is drawn.
  const revealed = props.revealed ?? null;
  const revealedRef = useRef(revealed);
  revealedRef.current = revealed;
  const place = (id: string | null) => {
    const el = scroller.current;
    const row = id === null ? null : [...(el?.querySelectorAll<HTMLElement>(":scope > .row") ?? [])].find((r) => r.dataset.id === id);
    if (!el || !row) return null;
    const box = row.getBoundingClientRect();
    return { top: box.top - el.getBoundingClientRect().top + el.scrollTop, height: box.height };
  };
  // A row picked for the details is brought into view, and kept there while the opening pane
  // takes height from the list: a row in the lower half would otherwise end up under it.
  useLayoutEffect(() => {
    const el = scroller.current;
    const at = place(revealed);
    if (!el || !at) return;
    const to = reveal_scroll(el.scrollTop, el.clientHeight, at.top, at.height);
    if (to !== el.scrollTop) el.scrollTop = to;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [revealed]);
  const topKey = props.topKey;
  const topSeen = useRef(topKey);
  useLayoutEffect(() => {
    if (Object.is(topSeen.current, topKey)) return;
    topSeen.current = topKey;
    const el = scroller.current;
    if (!el || el.scrollTop === 0) return;
    el.scrollTop = 0;
    setView({ top: 0, height: el.clientHeight });
  }, [topKey]);
  const added = props.added ?? null;
  useLayoutEffect(() => {
    const el = scroller.current;
    const i = added ? visible.findIndex((d) => d.id === added.id) : -1;
    if (!el || i < 0) return;
    // Where it is drawn, else (outside the drawn part of a long list) where it will be.
    const at = place(added!.id) ?? { top: offsets[i], height: offsets[i + 1] - offsets[i] };
    const to = reveal_scroll(el.scrollTop, el.clientHeight, at.top, at.height);
    if (to === el.scrollTop) return;
    el.scrollTop = to;
    setView({ top: to, height: el.clientHeight });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [added]);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    let height = el.clientHeight;
    const update = () => {
      const at = place(revealedRef.current);
      const shrunk = el.clientHeight < height;
      if (shrunk && el.scrollHeight > height && el.scrollTop + height >= el.scrollHeight - 2) {
        // A list scrolled to its end stays at its end.
        el.scrollTop = el.scrollHeight - el.clientHeight;
      } else if (at && shrunk && in_view(el.scrollTop, height, at.top, at.height)) {
        el.scrollTop = reveal_scroll(el.scrollTop, el.clientHeight, at.top, at.height);
      }
      height = el.clientHeight;
      setView({ top: el.scrollTop, height: el.clientHeight });
    };
    update();
    const ro = new ResizeObserver(update);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  if (!visible.length) {
    return (
      <div className="list" ref={scroller} onClick={props.onEmptyClick} tabIndex={-1} onFocus={onFocusIn} onBlur={onFocusOut}>
        <EmptyState whole={props.total === 0} />
      </div>
    );
  }

  let body: ReactNode;
  if (windowed) {
    // Rows keep their places from estimated heights; the ones on screen behave as always.
    const { start, end, before, after } = window_slice(offsets, view.top, view.height, 400);
    body = (
      <>
        <div style={{ height: before }} aria-hidden="true" />
        {visible.slice(start, end).map((d) => (
          <div key={d.id} {...rowProps(d, selected.has(d.id), handlers, d.id === current, setFocused, nav, d.id === keyed, setKeyed)}>
            <RowBody d={d} h={handlers} current={d.id === current} now={follows_clock(d, now) ? now : 0}
              schedule={d.queue === "scheduled" ? props.schedule : undefined} />
          </div>
        ))}
        <div style={{ height: after }} aria-hidden="true" />
      </>
    );
  } else {
    body = (
      <AnimatePresence initial={false}>
        {visible.map((d) => (
          <motion.div
            key={d.id} layout="position" {...rowProps(d, selected.has(d.id), handlers, d.id === current, setFocused, nav, d.id === keyed, setKeyed)}
            initial={{ opacity: 0, y: -8, scale: 0.98 }} animate={{ opacity: 1, y: 0, scale: 1 }}
            exit={{ opacity: 0, x: 30, height: 0, marginBottom: 0, paddingTop: 0, paddingBottom: 0 }}
            transition={SPRING}
          >
            <RowBody d={d} h={handlers} current={d.id === current} now={follows_clock(d, now) ? now : 0}
              schedule={d.queue === "scheduled" ? props.schedule : undefined} />
          </motion.div>
        ))}
      </AnimatePresence>
    );
  }
  return (
    <div className="list" ref={scroller} onClick={props.onEmptyClick} role="grid" aria-multiselectable="true" aria-label="Downloads" tabIndex={-1}
      onFocus={onFocusIn} onBlur={onFocusOut}
      onScroll={windowed ? (e) => setView({ top: e.currentTarget.scrollTop, height: e.currentTarget.clientHeight }) : undefined}>
      {body}
    </div>
  );
}

function EmptyState({ whole }: { whole: boolean }) {
  return (
    <div className="empty">
      <div className="pic bob">
        <Icon name="down" size={54} stroke={1.2} />
      </div>
      <h3>{whole ? "No downloads yet" : "Nothing here"}</h3>
      <p>Paste a link with <span className="kbd">Ctrl</span> + <span className="kbd">V</span>, drop a .torrent, or click Add URL.</p>
      {whole && (
        <div className="chips">
          <span className="chip"><Icon name="file" size={14} />Files</span>
          <span className="chip"><Icon name="video" size={14} />Videos</span>
          <span className="chip"><Icon name="magnet" size={14} />Torrents &amp; magnet links</span>
        </div>
      )}
    </div>
  );
}

export function DetailsPane({ d, onDescription }: { d: Download | null; onDescription: (d: Download, text: string) => void }) {
  return (
    <AnimatePresence initial={false}>
      {d && (
        <motion.div className="details" key="details" initial={{ height: 0 }} animate={{ height: "auto" }} exit={{ height: 0 }} transition={SPRING}>
          <div className="details-in">
            {shows_connections_map(d) && (
              <>
                <div className="hint">
                  Connections map · {d.connections || 0} active · {d.resumable ? "resume supported" : "resume not supported"}
                </div>
                <div className="segmap">
                  {connection_blocks(d).map((b, i) => <div key={i} className="cmap-block" style={{ left: `${b.left}%`, width: `${b.width}%` }} />)}
                </div>
              </>
            )}
            <div className="dgrid">
              <Cell label="File">{d.fileName}</Cell>
              <Cell label="Folder" span={2}>{d.dir}</Cell>
              <Cell label="Size">{size_detail(d.total)}</Cell>
              <Cell label="Address" span={3} mono>{display_address(source_link(d) ?? "")}</Cell>
              <Cell label={engine_cell(d).label} mono>{engine_cell(d).value}</Cell>
              <Cell label="Description" span={4}>
                <DescriptionField key={d.id} d={d} onDescription={onDescription} />
              </Cell>
            </div>
          </div>
        </motion.div>
      )}
    </AnimatePresence>
  );
}

function Cell({ label, span = 1, mono, children }: { label: string; span?: number; mono?: boolean; children: ReactNode }) {
  return (
    <div style={{ gridColumn: `span ${span}` }}>
      <div className="dl">{label}</div>
      <div className={`dv sel-text${mono ? " mono" : ""}`}>{children}</div>
    </div>
  );
}

function DescriptionField({ d, onDescription }: { d: Download; onDescription: (d: Download, text: string) => void }) {
  const [text, setText] = useState(d.description ?? "");
  const latest = useRef(d);
  useEffect(() => {
    latest.current = d;
  }, [d]);
  return (
    <input
      className="input desc-in" placeholder="Add a note (searchable)" value={text}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => {
        const change = description_change(latest.current.description, text);
        if (change !== null) onDescription(latest.current, change);
      }}
    />
  );
}
