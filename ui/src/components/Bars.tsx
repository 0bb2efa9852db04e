// The bars around the main window's list: title bar with menus, ribbon and side bar.
import { AnimatePresence, motion } from "motion/react";
import { memo, useCallback, useEffect, useRef, type RefObject } from "react";
import { format_speed, is_finished } from "../logic/format";
import {
  branch_categories, can_resume, can_stop, in_scheduled, nav_key, same_filter, sparkline_points,
  type Filter, type Group, type NavEntry,
} from "../logic/view";
import type { Category, Download, Settings } from "../types";
import type { MenuItem, MenuOptions } from "./controls";
import { category_icon, Icon } from "./Icon";
import { SPRING } from "./motion";
import { window_op } from "../bridge";

// The menu bar's key: F10 opens the first menu, Alt and a menu's underlined letter (its first)
// opens that one; none while a dialog or the welcome covers the window.
export function menu_key(e: { key: string; code?: string; altKey: boolean; ctrlKey: boolean; shiftKey: boolean; metaKey?: boolean },
  names: string[], covered: boolean): number | null {
  if (covered || e.ctrlKey || e.metaKey) return null;
  if (e.key === "F10") return e.shiftKey || e.altKey ? null : 0;
  if (!e.altKey || e.shiftKey) return null;
  // The letter as typed, or the key's place when Alt makes the layout give another character.
  const letter = e.key.length === 1 ? e.key.toLowerCase() : e.code?.startsWith("Key") ? e.code.slice(3).toLowerCase() : "";
  const at = names.findIndex((n) => n[0].toLowerCase() === letter);
  return at < 0 ? null : at;
}

export const TitleBar = memo(function TitleBar(props: {
  menus: { name: string; items: () => MenuItem[] }[];
  openMenu: (x: number, y: number, items: MenuItem[], options?: MenuOptions) => void;
  search: string; setSearch: (s: string) => void; searchRef: RefObject<HTMLInputElement | null>;
}) {
  const drag = (e: React.MouseEvent) => {
    if (e.button === 0 && e.target === e.currentTarget) window_op("start_dragging");
  };
  const bar = useRef<HTMLElement>(null);
  const { menus, openMenu } = props;
  // Opens menu i under its button; from there Left and Right go round the bar.
  const open_at = useCallback((i: number) => {
    const n = menus.length;
    const at = ((i % n) + n) % n;
    const button = bar.current?.querySelectorAll<HTMLElement>(".mb")[at];
    if (!button) return;
    const r = button.getBoundingClientRect();
    openMenu(r.left, r.bottom + 4, menus[at].items(), { sideways: (step) => open_at(at + step) });
  }, [menus, openMenu]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const at = menu_key(e, menus.map((m) => m.name), !!document.querySelector(".scrim, .onb"));
      if (at === null) return;
      e.preventDefault();
      open_at(at);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [menus, open_at]);
  return (
    <div className="titlebar" data-drag-region onMouseDown={drag}>
      <div className="brand" data-drag-region><img src="/logo.png" alt="" width={20} height={20} />Velloran</div>
      <nav className="menubar" ref={bar}>
        {menus.map((m, i) => (
          <button key={m.name} className="mb" data-menu-keep aria-haspopup="menu" aria-keyshortcuts={`Alt+${m.name[0]}`}
            onClick={() => open_at(i)}>
            <u>{m.name[0]}</u>{m.name.slice(1)}
          </button>
        ))}
      </nav>
      <label className="search">
        <Icon name="search" size={15} />
        <input ref={props.searchRef} aria-label="Search" placeholder="Search  (Ctrl+F)" value={props.search} spellCheck={false}
          onChange={(e) => props.setSearch(e.target.value)} />
      </label>
      <div className="drag-fill" data-drag-region onMouseDown={drag} />
      <div className="winbtns">
        <button aria-label="Minimize" onClick={() => window_op("minimize")}><Icon name="min" size={16} /></button>
        <button aria-label="Maximize" onClick={() => window_op("toggle_maximize")}><Icon name="max" size={14} /></button>
        <button aria-label="Close" className="wclose" onClick={() => window_op("close")}><Icon name="close" size={16} /></button>
      </div>
    </div>
  );
});

function RibbonButton(props: { icon: string; label: string; onClick: () => void; disabled?: boolean; primary?: boolean; title?: string }) {
  return (
    <motion.button
      className={`rb${props.primary ? " primary" : ""}`} disabled={props.disabled} title={props.title ?? props.label}
      onClick={props.onClick} whileTap={props.disabled ? undefined : { scale: 0.94 }}
    >
      <Icon name={props.icon} size={19} />
      <span>{props.label}</span>
    </motion.button>
  );
}

export interface RibbonActions {
  addUrl: () => void; addTorrent: () => void; resume: () => void; stop: () => void; stopAll: () => void;
  remove: () => void; deleteCompleted: () => void; startQueue: () => void; stopQueue: () => void;
  settings: () => void; scheduler: () => void; grabber: () => void; toggleLimiter: () => void;
}

export interface RibbonState {
  canResume: boolean; canStop: boolean; canStopAll: boolean; canDelete: boolean; canDeleteCompleted: boolean;
  canStartQueue: boolean; scheduleOn: boolean; limit: number;
}

// What the whole list allows; it depends on statuses and queues only, so long lists work it out
// when those change rather than on every tick.
export interface ListFlags { anyStoppable: boolean; anyFinished: boolean; anyScheduled: boolean }

export function list_flags(rows: Download[]): ListFlags {
  return { anyStoppable: rows.some(can_stop), anyFinished: rows.some((d) => is_finished(d.status)), anyScheduled: rows.some(in_scheduled) };
}

// marked: the selected rows that the list shows, which Delete removes.
export function ribbon_state(list: ListFlags, selected: Download[], marked: Download[], settings: Settings | null): RibbonState {
  return {
    canResume: selected.some(can_resume),
    canStop: selected.some(can_stop),
    canStopAll: list.anyStoppable,
    canDelete: marked.length > 0,
    canDeleteCompleted: list.anyFinished,
    canStartQueue: list.anyScheduled,
    scheduleOn: !!settings?.schedule?.enabled,
    limit: settings?.speedLimitKbps ?? 0,
  };
}

// Redrawn only when a button's state changes, not on every tick.
export const Ribbon = memo(function Ribbon({ s, a }: { s: RibbonState; a: RibbonActions }) {
  return (
    <div className="ribbon">
      <RibbonButton icon="plus" label="Add URL" primary onClick={a.addUrl} />
      <RibbonButton icon="magnet" label="Add torrent" title="Open a .torrent file (or paste a magnet link with Ctrl+V)" onClick={a.addTorrent} />
      <div className="rsep" />
      <RibbonButton icon="play" label="Resume" onClick={a.resume} disabled={!s.canResume} />
      <RibbonButton icon="pause" label="Stop" onClick={a.stop} disabled={!s.canStop} />
      <RibbonButton icon="stopAll" label="Stop all" onClick={a.stopAll} disabled={!s.canStopAll} />
      <div className="rsep" />
      <RibbonButton icon="trash" label="Delete" onClick={a.remove} disabled={!s.canDelete} />
      <RibbonButton icon="check" label="Delete completed" onClick={a.deleteCompleted} disabled={!s.canDeleteCompleted} />
      <div className="rsep" />
      <RibbonButton icon="bolt" label="Start queue" onClick={a.startQueue} disabled={!s.canStartQueue} />
      <RibbonButton icon="stopQueue" label="Stop queue" onClick={a.stopQueue} />
      <RibbonButton icon="clock" label={s.scheduleOn ? "Scheduler · on" : "Scheduler"} onClick={a.scheduler} />
      <div className="rsep" />
      <RibbonButton icon="globe" label="Grabber" onClick={a.grabber} />
      <RibbonButton icon="settings" label="Options" onClick={a.settings} />
      <div className="spacer" />
      <button className={`limiter${s.limit ? " on" : ""}`} title="Speed limiter (Downloads → Speed limiter)" onClick={a.toggleLimiter}>
        <Icon name="bolt" size={14} />
        {s.limit ? `${s.limit} KB/s` : "No limit"}
      </button>
    </div>
  );
}, (prev, next) => prev.a === next.a && (Object.keys(prev.s) as (keyof RibbonState)[]).every((k) => prev.s[k] === next.s[k]));

const TOP: { label: string; icon: string; group: Group; cat?: Category; expander: boolean }[] = [
  { label: "All downloads", icon: "all", group: "all", expander: true },
  { label: "Unfinished", icon: "down", group: "unfinished", expander: true },
  { label: "Finished", icon: "check", group: "finished", expander: true },
  { label: "Torrents", icon: "magnet", group: "all", cat: "Torrents", expander: false },
];

function NavButton(props: { entry: NavEntry; filter: Filter; counts: Map<string, number>; label: string; icon: string; iconSize?: number; sub?: boolean; setFilter: (f: Filter) => void; children?: React.ReactNode }) {
  const on = same_filter(props.filter, props.entry);
  const n = props.counts.get(nav_key(props.entry)) ?? 0;
  return (
    <button className={`nav${props.sub ? " sub" : ""}${on ? " on" : ""}`} onClick={() => props.setFilter({ group: props.entry.group, cat: props.entry.cat ?? null })}>
      {on && <motion.span className="navbg" layoutId="navbg" transition={SPRING} />}
      {props.children}
      <Icon name={props.icon} size={props.iconSize ?? 16} />
      <span className="nlabel">{props.label}</span>
      <span className="count">{n || ""}</span>
    </button>
  );
}

// Redrawn only when a count, the filter or the speed figures change, not on every tick.
export const SideBar = memo(function SideBar(props: {
  counts: Map<string, number>; filter: Filter; setFilter: (f: Filter) => void; expanded: Set<Group>; toggle: (g: Group) => void;
  samples: number[]; active: number; limit: number;
}) {
  const { counts, filter, setFilter } = props;
  return (
    <aside className="side">
      {TOP.map((t) => (
        <div key={t.label}>
          <NavButton entry={{ group: t.group, cat: t.cat }} filter={filter} counts={counts} label={t.label} icon={t.icon} setFilter={setFilter}>
            {t.expander ? (
              <span className={`caret${props.expanded.has(t.group) ? " open" : ""}`} role="button" aria-label="Expand"
                onClick={(e) => { e.stopPropagation(); props.toggle(t.group); }}>
                <Icon name="chev" size={12} />
              </span>
            ) : <span className="caret" />}
          </NavButton>
          {t.expander && (
            <AnimatePresence initial={false}>
              {props.expanded.has(t.group) && (
                <motion.div className="branch" initial={{ height: 0 }} animate={{ height: "auto" }} exit={{ height: 0 }} transition={{ duration: 0.18 }}>
                  {branch_categories(counts, t.group).map((c) => (
                    <NavButton key={c} sub entry={{ group: t.group, cat: c }} filter={filter} counts={counts} label={c} icon={category_icon(c)} iconSize={14} setFilter={setFilter} />
                  ))}
                </motion.div>
              )}
            </AnimatePresence>
          )}
        </div>
      ))}
      <div className="qhead">Queues</div>
      <NavButton entry={{ group: "queue:main" }} filter={filter} counts={counts} label="Main queue" icon="list" setFilter={setFilter}><span className="caret" /></NavButton>
      <NavButton entry={{ group: "queue:scheduled" }} filter={filter} counts={counts} label="Scheduled" icon="clock" setFilter={setFilter}><span className="caret" /></NavButton>
      <div className="spacer" />
      <SpeedCard samples={props.samples} active={props.active} limit={props.limit} />
    </aside>
  );
});

function SpeedCard({ samples, active, limit }: { samples: number[]; active: number; limit: number }) {
  const newest = samples[samples.length - 1] ?? 0;
  const pts = sparkline_points(samples);
  const line = pts.map(([x, y], i) => `${i ? "L" : "M"}${x.toFixed(1)} ${y.toFixed(1)}`).join(" ");
  return (
    <div className="speedcard">
      <div className="sval">{newest ? format_speed(newest) : "0 KB/s"}</div>
      <div className="slabel">{active ? `${active} active` : "Idle"}{limit ? ` · limit ${limit} KB/s` : ""}</div>
      <svg className="spark" viewBox="0 0 180 34" preserveAspectRatio="none" width="100%" height="34">
        <defs>
          <linearGradient id="sparkfill" x1="0" y1="0" x2="0" y2="1">
            <stop offset="0" stopColor="#44c6e6" stopOpacity="0.35" />
            <stop offset="1" stopColor="#44c6e6" stopOpacity="0" />
          </linearGradient>
        </defs>
        <path d={`${line} L180 34 L0 34 Z`} fill="url(#sparkfill)" />
        <path d={line} fill="none" stroke="#22b8d8" strokeWidth="1.5" strokeLinejoin="round" vectorEffect="non-scaling-stroke" />
      </svg>
    </div>
  );
}
