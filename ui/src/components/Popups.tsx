// The small windows: the confirm popup, the done popup and the downloads widget, with the
// frame they share (a card that sizes its window, drags it, and carries a head).
import { AnimatePresence, motion } from "motion/react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type MouseEvent as ReactMouseEvent, type ReactNode } from "react";
import { CommandApi } from "../api";
import { listen_event, window_op, type Unlisten } from "../bridge";
import { display_address, display_name, error_text, is_active, percent_of, source_link } from "../logic/format";
import { join_path } from "../logic/paths";
import {
  confirm_options, confirm_state, confirm_title, done_line, done_state, folder_for, follow_completed, follow_tick, follow_upsert, in_widget, WIDGET_STATUS_LIST,
  progress_line, progress_of, queue_text, route_id, staged_meta, widget_head, widget_line, widget_tick, widget_upsert,
  WIDGET_ROWS, type Follow, type Staged, type StateName,
} from "../logic/popups";
import { load_theme_once } from "../theme";
import { CATEGORIES, type Download, type DownloadTick, type Settings } from "../types";
import { category_icon, Icon } from "./Icon";
import { SPRING } from "./motion";

const api = CommandApi;
const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

// Subscribes to events for the life of the component.
function useEvents(subs: [string, (p: unknown) => void][]) {
  const ref = useRef(subs);
  ref.current = subs;
  useEffect(() => {
    const un: Promise<Unlisten>[] = ref.current.map(([name], i) =>
      listen_event(name, (p) => ref.current[i][1](p)));
    return () => un.forEach((u) => void u.then((f) => f()).catch(() => undefined));
  }, []);
}

// Sends the content's height to the native side whenever it changes, and keeps the page at its top.
export function useFitHeight(inputs: unknown[]) {
  const ref = useRef<HTMLDivElement>(null);
  const last = useRef(0);
  const report = useCallback(() => {
    const el = ref.current;
    if (!el) return;
    const h = Math.ceil(el.getBoundingClientRect().height);
    if (h > 0 && h !== last.current) {
      last.current = h;
      quiet(api.fitWindow(h));
    }
  }, []);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useLayoutEffect(report, inputs);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const ro = new ResizeObserver(report);
    ro.observe(el);
    const top = () => {
      if (window.scrollX || window.scrollY) window.scrollTo(0, 0);
    };
    top();
    window.addEventListener("scroll", top);
    return () => {
      ro.disconnect();
      window.removeEventListener("scroll", top);
    };
  }, [report]);
  return ref;
}

// Escape anywhere in the small window does what its head's Close does. A key held for an input
// method's composition is the input method's.
export function useEscape(run: () => void) {
  const ref = useRef(run);
  ref.current = run;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.isComposing || e.defaultPrevented) return;
      e.preventDefault();
      ref.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}

const NO_DRAG = "button, input, a, label, select, textarea, .no-drag";

// A press on the card that moves 4 px hands the window to the system to drag.
export function drag_to_move(e: ReactMouseEvent) {
  if (e.button !== 0 || (e.target as Element).closest?.(NO_DRAG)) return;
  const x = e.screenX;
  const y = e.screenY;
  const move = (m: MouseEvent) => {
    if (Math.abs(m.screenX - x) + Math.abs(m.screenY - y) >= 4) {
      stop();
      try {
        window_op("start_dragging");
      } catch {
        // no window to drag
      }
    }
  };
  const stop = () => {
    window.removeEventListener("mousemove", move);
    window.removeEventListener("mouseup", stop);
  };
  window.addEventListener("mousemove", move);
  window.addEventListener("mouseup", stop);
}

export function KindIcon({ kind, category, size = 18 }: { kind: string; category?: string | null; size?: number }) {
  return <Icon name={kind === "torrent" ? "magnet" : category ? category_icon(category) : "file"} size={size} />;
}

const STATE_TIPS: Record<StateName, string> = {
  new: "New download", run: "Downloading", paused: "Paused", done: "Completed", mismatch: "Checksum does not match",
};
const STATE_LOOK: Partial<Record<StateName, string>> = { done: " ok", paused: " warn", mismatch: " bad" };

export function StateIcon({ state, kind, category }: { state: StateName; kind: string; category?: string | null }) {
  return (
    <div className={`pv-ic${STATE_LOOK[state] ?? ""}`} title={STATE_TIPS[state]} role="img" aria-label={STATE_TIPS[state]}>
      {state === "new" && <Icon name="down" size={16} />}
      {state === "done" && (
        <motion.span initial={{ scale: 0, rotate: -30 }} animate={{ scale: 1, rotate: 0 }} transition={SPRING}><Icon name="check" size={16} /></motion.span>
      )}
      {state === "mismatch" && <Icon name="alert" size={16} />}
      {state === "paused" && <Icon name="pause" size={15} />}
      {state === "run" && <KindIcon kind={kind} category={category} size={16} />}
    </div>
  );
}

export function PopupHead({ icon, title, onMin, onClose }: { icon: ReactNode; title: string; onMin: () => void; onClose: () => void }) {
  return (
    <div className="pv-head">
      {icon}
      <div className="pv-t" title={title}>{title}</div>
      <button className="pv-win" title="Minimize" aria-label="Minimize" onClick={onMin}><Icon name="min" size={14} /></button>
      <button className="pv-win close" title="Close" aria-label="Close" onClick={onClose}><Icon name="close" size={14} /></button>
    </div>
  );
}

function Card({ fit, children, label }: { fit: React.RefObject<HTMLDivElement | null>; children: ReactNode; label: string }) {
  return (
    <div className="popwrap" ref={fit}>
      <motion.main className="pv pv-a pv-live" aria-label={label} onMouseDown={drag_to_move}
        initial={{ opacity: 0, scale: 0.95, y: 10 }} animate={{ opacity: 1, scale: 1, y: 0 }} transition={SPRING}>
        {children}
      </motion.main>
    </div>
  );
}

// ---- confirm popup ----

export function ConfirmPopup({ route }: { route: string }) {
  const [id, setId] = useState(() => route_id(route).id);
  const [waiting, setWaiting] = useState(() => route_id(route).waiting ?? 0);
  const [staged, setStaged] = useState<Staged | null>(null);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [category, setCategory] = useState("Other");
  const [folder, setFolder] = useState("");
  const [picked, setPicked] = useState(false);
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [remember, setRemember] = useState(false);
  const [more, setMore] = useState(false);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [follow, setFollow] = useState<Follow | null>(null);
  const idRef = useRef(id);
  idRef.current = id;

  useEffect(() => {
    void load_theme_once(api.getSettings);
  }, []);

  const load = useCallback((next: string) => {
    setFollow(null);
    setError("");
    setPicked(false);
    setRemember(false);
    setDescription("");
    setMore(false);
    setStaged(null);
    api.pendingAdd(next).then((r) => {
      if (idRef.current !== next) return;
      const s = r as unknown as Staged;
      setStaged(s);
      setFolder(s.dir);
      setName(s.name);
      setCategory(s.category);
    }, (e) => {
      if (idRef.current === next) setError(error_text(e));
    });
    api.getSettings().then(setSettings, () => undefined);
  }, []);

  useEffect(() => {
    if (id) load(id);
  }, [id, load]);

  useEvents([
    ["popup:route", (p) => {
      const r = route_id(p);
      if (!r.id) return;
      if (r.id !== idRef.current) setWaiting((w) => r.waiting ?? Math.max(0, w - 1));
      else if (r.waiting !== null) setWaiting(r.waiting);
      setId(r.id);
    }],
    ["confirm:add", (p) => {
      const r = route_id(p);
      if (r.waiting !== null) setWaiting(r.waiting);
    }],
    ["downloads:tick", (p) => setFollow((f) => (f ? follow_tick(f, p as DownloadTick[]) : f))],
    ["download:upsert", (p) => setFollow((f) => (f ? follow_upsert(f, p as Download) : f))],
    ["download:completed", (p) => setFollow((f) => (f ? follow_completed(f, p as Download) : f))],
  ]);

  // A moment after the download started, the list's copy replaces the one confirm gave back.
  const followed = follow?.record.id ?? null;
  useEffect(() => {
    if (!followed) return;
    const t = setTimeout(() => {
      api.listWhere({ ids: [followed] }).then((list) => {
        const d = list.find((x) => x.id === followed);
        if (d) setFollow((f) => (f && f.record.id === d.id ? { ...f, record: d } : f));
      }, () => undefined);
    }, 1200);
    return () => clearTimeout(t);
  }, [followed]);

  const choose_category = (c: string) => {
    setCategory(c);
    if (!picked) setFolder((f) => folder_for(settings, c, f));
  };
  const pick = async () => {
    const p = await api.pickFolder(folder).catch(() => null);
    if (p) {
      setFolder(p);
      setPicked(true);
    }
  };
  const confirm = async (later: boolean) => {
    if (!id || busy) return;
    const sent = id;
    setBusy(true);
    setError("");
    try {
      const o = confirm_options(staged, name, description, remember);
      const d = await api.confirmAdd(sent, folder, later, o.fileName, o.description, o.rememberDir);
      // The card may already show the next request; this answer is not about it.
      if (idRef.current !== sent) return;
      if (later) quiet(api.closePopup());
      else setFollow({ record: d, live: null, memory: d.status });
    } catch (e) {
      if (idRef.current === sent) setError(error_text(e));
    } finally {
      setBusy(false);
    }
  };
  // The window hides only once the request is dropped: hidden, the popup is shown again for the
  // first request still waiting, which this one is until cancel_add has run (the two commands run
  // on threads of their own, in no set order).
  const cancel = () => {
    const dropped = id ? api.cancelAdd(id).catch(() => undefined) : Promise.resolve();
    void dropped.then(() => quiet(api.closePopup()));
  };
  // Close in the head: a started download keeps running with the window hidden; a request not
  // yet answered is dropped.
  const close = () => (follow ? quiet(api.closePopup()) : cancel());
  // Escape is that Close, except while the answer to Start or Later is on its way (the request
  // is no longer the card's to drop).
  useEscape(() => {
    if (!busy) close();
  });

  // The keyboard starts on the card's main button (Start; then Pause or Resume, or Open once
  // done), not on the head's Minimize, whenever the card shows another request or view; a field
  // or button of the card the user is on keeps it.
  const primary = useRef<HTMLButtonElement>(null);
  const view = follow ? (progress_of(follow).finished ? "done" : "run") : staged ? "form" : "";
  useEffect(() => {
    if (!view) return;
    const at = document.activeElement;
    if (at && at !== document.body && at.closest(".pv") && !at.closest(".pv-head")) return;
    primary.current?.focus();
  }, [view, id]);

  const fit = useFitHeight([staged, follow?.record, follow?.live, error, more, waiting]);
  const state = confirm_state(follow);
  const kind = staged?.kind ?? follow?.record.kind ?? "http";
  const title = confirm_title(follow, staged);
  const queue = queue_text(waiting);

  let content: ReactNode;
  if (follow) {
    const p = progress_of(follow);
    const line = progress_line(p);
    const id_ = follow.record.id;
    content = (
      <>
        <div className={`pv-bar${p.total === 0 && !p.finished ? " indeterminate" : ""}`}>
          <motion.div className={`pv-fill${p.finished ? " done" : p.paused ? " paused" : ""}`}
            initial={false} animate={{ width: `${p.total === 0 && !p.finished ? 0 : p.progress}%` }} transition={{ duration: 0.45, ease: [0.2, 0.8, 0.2, 1] }} />
        </div>
        <div className="pv-line">
          <b className={p.mismatch ? "bad" : undefined}>{line.bold}</b>
          {line.rest.map((t, i) => <span key={i}>{t}</span>)}
          <span className="spacer" />
          {line.right.map((t, i) => <span key={i}>{t}</span>)}
        </div>
        <div className="pv-acts center">
          {p.finished ? (
            <>
              <button className="pv-btn" onClick={() => quiet(api.showInFolder(id_))}><Icon name="folder" size={15} /> Folder</button>
              <button ref={primary} className="pv-btn primary" onClick={() => quiet(api.openFile(id_))}><Icon name="open" size={15} /> Open</button>
              <button className="pv-btn ghost" onClick={() => quiet(api.closePopup())}>Close</button>
            </>
          ) : (
            <>
              <button className="pv-btn" title="Keep downloading in the tray" onClick={() => quiet(api.closePopup())}><Icon name="min" size={15} /> Hide</button>
              {p.paused
                ? <button ref={primary} className="pv-btn primary wide" onClick={() => quiet(api.resume(id_))}><Icon name="play" size={15} /> Resume</button>
                : <button ref={primary} className="pv-btn primary wide" onClick={() => quiet(api.pause(id_))}><Icon name="pause" size={15} /> Pause</button>}
              <button className="pv-btn ghost" onClick={() => {
                quiet(api.remove(id_, false));
                quiet(api.closePopup());
              }}>Cancel</button>
            </>
          )}
        </div>
      </>
    );
  } else if (staged) {
    content = (
      <>
        <div className="pv-meta">{staged_meta(staged)}</div>
        <div className="pv-row">
          <button className="pv-chip" title={`${folder} — click to change`} onClick={() => void pick()}>
            <Icon name="folder" size={14} /><span className="pv-chip-t"><bdi>{folder}</bdi></span>
          </button>
          <select className="pv-sel" aria-label="Category" value={category} onChange={(e) => choose_category(e.target.value)}>
            {CATEGORIES.map((c) => <option key={c} value={c}>{c}</option>)}
          </select>
        </div>
        <button className="pv-more inline" aria-expanded={more} onClick={() => setMore(!more)}>
          <motion.span animate={{ rotate: more ? 90 : 0 }} style={{ display: "inline-flex" }}><Icon name="chev" size={12} /></motion.span>More options
        </button>
        <AnimatePresence initial={false}>
          {more && (
            <motion.div className="pv-extra" initial={{ height: 0, opacity: 0 }} animate={{ height: "auto", opacity: 1 }} exit={{ height: 0, opacity: 0 }}
              transition={SPRING} style={{ overflow: "hidden" }}>
              <label className="pv-lbl">Save as
                <input className="pv-in" aria-label="File name" spellCheck={false} value={name} onChange={(e) => setName(e.target.value)} />
              </label>
              <input className="pv-in" aria-label="Description" placeholder="Description (optional)" value={description} onChange={(e) => setDescription(e.target.value)} />
              <div className="pv-url" title={display_address(staged.url)}>{display_address(staged.url)}</div>
              <label className="pv-check"><input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} /> Remember this folder for {category}</label>
            </motion.div>
          )}
        </AnimatePresence>
        <div className="pv-acts center">
          <button className="pv-btn" disabled={busy} onClick={() => void confirm(true)}><Icon name="clock" size={15} /> Later</button>
          <button ref={primary} className="pv-btn primary wide" disabled={busy || name.trim() === ""} onClick={() => void confirm(false)}><Icon name="down" size={15} /> Start</button>
          <button className="pv-btn ghost" disabled={busy} onClick={cancel}>Cancel</button>
        </div>
      </>
    );
  } else if (!error) {
    content = <div className="pop-skel" />;
  }

  return (
    <Card fit={fit} label="Confirm download">
      <PopupHead
        icon={<StateIcon state={state} kind={kind} category={follow?.record.category ?? category} />}
        title={title}
        onMin={() => quiet(follow ? api.closePopup() : api.minimizePopup())}
        onClose={close}
      />
      {queue && <div className="pv-meta pv-queue">{queue}</div>}
      {error && <div className="pop-err" role="alert" style={{ marginTop: 4 }}>{error}</div>}
      {content}
    </Card>
  );
}

// ---- done popup ----

export function CompletePopup({ route }: { route: string }) {
  const [id, setId] = useState(() => route_id(route).id);
  const [record, setRecord] = useState<Download | null>(null);
  const [dontShow, setDontShow] = useState(false);
  const [details, setDetails] = useState(false);
  // Why the file or its folder did not open; the card stays until the user closes it.
  const [failure, setFailure] = useState<string | null>(null);
  const idRef = useRef(id);
  idRef.current = id;

  useEffect(() => {
    void load_theme_once(api.getSettings);
  }, []);
  useEffect(() => {
    if (!id) return;
    api.listWhere({ ids: [id] }).then((list) => {
      if (idRef.current === id) setRecord(list.find((d) => d.id === id) ?? null);
    }, () => undefined);
  }, [id]);
  useEvents([
    ["popup:route", (p) => {
      const r = route_id(p);
      if (!r.id) return;
      setRecord((d) => (d && d.id === r.id ? d : null));
      setDetails(false);
      setDontShow(false);
      setFailure(null);
      setId(r.id);
    }],
  ]);

  const close = () => {
    if (dontShow) quiet(api.suppressCompletePopup());
    quiet(api.closePopup());
  };
  const then_close = async (fn: (id: string) => Promise<unknown>) => {
    if (record) {
      const shown = idRef.current;
      setFailure(null);
      try {
        await fn(record.id);
      } catch (e) {
        // A failure about a download the popup no longer shows is not this card's to show.
        if (idRef.current === shown) setFailure(error_text(e));
        return;
      }
      if (idRef.current !== shown) return;
    }
    close();
  };
  useEscape(close);
  const fit = useFitHeight([record, details, failure]);
  const path = record ? join_path(record.dir, record.fileName) : "";
  const state = done_state(record);
  const line = done_line(record);
  return (
    <Card fit={fit} label={state === "mismatch" ? "Checksum does not match" : "Download complete"}>
      <PopupHead
        icon={<StateIcon state={state} kind={record?.kind ?? "http"} category={record?.category} />}
        title={record ? display_name(record) : "Download complete"}
        onMin={() => quiet(api.minimizePopup())} onClose={close}
      />
      <div className="pv-meta" title={path}>{line.bad && <><b className="bad">{line.bad}</b> · </>}{line.text}</div>
      <button className="pv-more inline" aria-expanded={details} onClick={() => setDetails(!details)}>
        <motion.span animate={{ rotate: details ? 90 : 0 }} style={{ display: "inline-flex" }}><Icon name="chev" size={12} /></motion.span>Details
      </button>
      <AnimatePresence initial={false}>
        {details && record && (
          <motion.div className="pv-extra" initial={{ height: 0, opacity: 0 }} animate={{ height: "auto", opacity: 1 }} exit={{ height: 0, opacity: 0 }}
            transition={SPRING} style={{ overflow: "hidden" }}>
            {source_link(record) !== null && (
              <div className="pv-kv"><span>Address</span><span className="pv-url" title={display_address(source_link(record)!)}>{display_address(source_link(record)!)}</span></div>
            )}
            <div className="pv-kv"><span>File</span><span className="pv-url" title={path}>{record.fileName} · {record.total.toLocaleString()} bytes</span></div>
            <div><button className="pv-btn sm ghost" onClick={() => void then_close(api.openWith)}><Icon name="app" size={14} /> Open with…</button></div>
          </motion.div>
        )}
      </AnimatePresence>
      {failure && <div className="pop-err" role="alert" style={{ marginTop: 8 }}>{failure}</div>}
      <div className="pv-acts center">
        <button className="pv-btn" onClick={() => void then_close(api.showInFolder)}><Icon name="folder" size={15} /> Folder</button>
        <button className="pv-btn primary wide" onClick={() => void then_close(api.openFile)}><Icon name="open" size={15} /> Open</button>
        <button className="pv-btn ghost" onClick={close}>Close</button>
      </div>
      <label className="pv-check soft"><input type="checkbox" checked={dontShow} onChange={(e) => setDontShow(e.target.checked)} /> Don't show again</label>
    </Card>
  );
}

// ---- widget ----

export function DownloadsWidget() {
  const [rows, setRows] = useState<Download[]>([]);
  const load = useCallback(() => {
    api.listWhere({ statuses: WIDGET_STATUS_LIST }).then((list) => setRows(list.filter(in_widget)), () => undefined);
  }, []);
  useEffect(() => {
    void load_theme_once(api.getSettings);
    load();
  }, [load]);
  useEscape(() => quiet(api.closePopup()));
  useEvents([
    ["flyout:open", () => load()],
    ["download:upsert", (p) => setRows((r) => widget_upsert(r, p as Download))],
    ["download:removed", (p) => setRows((r) => r.filter((d) => d.id !== (p as { id: string }).id))],
    ["download:completed", (p) => setRows((r) => r.filter((d) => d.id !== (p as { id: string }).id))],
    ["downloads:tick", (p) => setRows((r) => widget_tick(r, p as DownloadTick[]))],
  ]);
  const fit = useFitHeight([rows]);
  const head = widget_head(rows);
  return (
    <div className="wgtwrap" ref={fit}>
      <main className="wgt" aria-label="Downloads">
        <div className="wgt-head">
          <img src="/logo.png" alt="" />
          <div style={{ flex: 1, minWidth: 0 }}>
            <div className="wgt-title">{head.title}</div>
            <div className="wgt-sub">{head.sub}</div>
          </div>
          <button className="wgt-ic" title="Open Velloran" aria-label="Open Velloran" onClick={() => {
            void api.openMain().catch(() => undefined).then(() => quiet(api.closePopup()));
          }}><Icon name="open" size={16} /></button>
        </div>
        <div className="wgt-list">
          {rows.length === 0 && <div className="wgt-empty">No downloads running</div>}
          {rows.slice(0, WIDGET_ROWS).map((d) => <WidgetRow key={d.id} d={d} />)}
          {rows.length > WIDGET_ROWS && (
            <button className="wgt-more" onClick={() => quiet(api.openMain())}>+{rows.length - WIDGET_ROWS} more · open app</button>
          )}
        </div>
      </main>
    </div>
  );
}

function WidgetRow({ d }: { d: Download }) {
  const active = is_active(d.status);
  const p = percent_of(d.done, d.total);
  const fill = active && d.total ? "active" : d.status === "paused" ? "paused" : "";
  return (
    <div className="wgt-row" onDoubleClick={() => quiet(api.openMain())}>
      <div className="wic"><KindIcon kind={d.kind} category={d.category} size={15} /></div>
      <div style={{ flex: 1, minWidth: 0 }}>
        <div className="wt" title={d.fileName}>{display_name(d)}</div>
        <div className={`bar${active && !d.total ? " indeterminate" : ""}`}>
          <div className={`fill${fill ? ` ${fill}` : ""}`} style={{ width: d.total ? `${p}%` : 0 }} />
        </div>
        <div className="ws">{widget_line(d)}</div>
      </div>
      {d.total > 0 && <span className="wp">{Math.floor(p)}%</span>}
      {active
        ? <button className="wgt-ic sm" title="Pause" aria-label="Pause" onClick={() => quiet(api.pause(d.id))}><Icon name="pause" size={13} /></button>
        : <button className="wgt-ic sm" title="Resume" aria-label="Resume" onClick={() => quiet(api.resume(d.id))}><Icon name="play" size={13} /></button>}
    </div>
  );
}
