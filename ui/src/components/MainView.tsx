// The main window's page: bars, list, details, dialogs, and the events that keep the list current.
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { CommandApi, update_settings, type Notice } from "../api";
import { listen_event, on_file_drag, open_dialog, save_dialog, window_op, type Unlisten } from "../bridge";
import { end_welcome_background, LIST_EVENTS, take_early_list, take_first_settings, type ListEvent } from "../early";
import {
  delete_completed, needs_delete_confirm, redownload_selection, remove_rows, resume_selection,
  start_queue, stop_queue, stop_selection,
} from "../logic/actions";
import type { Seed } from "../logic/add-dialog";
import { checksum_mismatch, count_of, display_name, error_text, is_active, is_finished, MISMATCH_TITLE, source_link } from "../logic/format";
import {
  apply_removed, apply_upsert, click_row, keep_shown, count_line, key_select, key_targets, marked_visible, dropped_link, dropped_torrent, key_action, limiter_toggle,
  list_heading, menu_targets, nav_counts, pasted_link, same_counts, apply_tick, held_rows, order_follows_ticks, type RowsState, push_sample, selected_rows, SORT_KEYS, visible_rows, can_resume, can_stop,
  type Filter, type Group, type Selection, type SortKey,
} from "../logic/view";
import { apply_theme, follow_system_theme } from "../theme";
import type { Download, DownloadTick, Settings } from "../types";
import { AnimatePresence } from "motion/react";
import { notice_toast, unseen } from "../logic/notices";
import { first_problem } from "../logic/tools";
import { check_once, shows_onboarding, UPDATE_DELAY_MS } from "../logic/onboarding";
import type { UpdateInfo } from "../logic/settings";
import { AddDownloadDialog } from "./AddDownloadDialog";
import { OnboardingView, UpdateDialog } from "./Onboarding";
import { SettingsDialog, type SettingsPage } from "./SettingsDialog";
import { BatchDialog, SiteGrabberDialog, VerifyChecksumDialog } from "./ToolDialogs";
import { list_flags, Ribbon, ribbon_state, SideBar, TitleBar, type RibbonActions } from "./Bars";
import { Modal, useContextMenu, useToast, useWithdrawOffers, type MenuItem } from "./controls";
import { DetailsPane, DownloadList } from "./DownloadList";

const in_field = (el: Element | null, with_select: boolean): boolean => {
  const tag = el?.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || (with_select && tag === "SELECT");
};

// Where pasted text goes into the field: a number field takes a pasted number only, and a link
// pasted there would be lost.
const TEXT_INPUTS = new Set(["text", "search", "url", "email", "password", "tel"]);
const takes_text = (el: Element | null): boolean =>
  el?.tagName === "TEXTAREA" || (el?.tagName === "INPUT" && TEXT_INPUTS.has((el as HTMLInputElement).type)) ||
  !!(el as HTMLElement | null)?.isContentEditable;

export function MainView() {
  const toast = useToast();
  const withdraw_offers = useWithdrawOffers();
  const api = CommandApi;
  const [held, setHeld] = useState<RowsState>(() => held_rows([], 0));
  const rows = held.list;
  const indexRef = useRef(held.index);
  indexRef.current = held.index;
  // The download added last, for the list to bring into view.
  const [added, setAdded] = useState<{ id: string } | null>(null);
  // Events can arrive before the first list does; they are kept and laid over it then, so the
  // list's answer does not wipe out a download added meanwhile.
  const early = useRef<((list: Download[]) => Download[])[] | null>([]);
  // Ids whose figures ticks changed since the list was last drawn.
  const ticked = useRef(new Set<string>());
  const setRows = useCallback((change: (list: Download[]) => Download[]) => {
    early.current?.push(change);
    setHeld((h) => held_rows(change(h.list), h.shape + 1));
  }, []);
  // Read before the first frame in the real page (the welcome or the main view is decided then).
  const [settings, setSettings] = useState<Settings | null>(take_first_settings);
  const [filter, setFilter] = useState<Filter>({ group: "all" });
  const [expanded, setExpanded] = useState<Set<Group>>(new Set(["all"]));
  const [sideShown, setSideShown] = useState(true);
  const [sort, setSort] = useState<SortKey>("added");
  const [search, setSearch] = useState("");
  const [sel, setSel] = useState<Selection>({ ids: new Set(), anchor: null });
  const [add, setAdd] = useState<{ open: boolean; seed: Seed }>({ open: false, seed: null });
  const [dragging, setDragging] = useState(false);
  const [samples, setSamples] = useState<number[]>(() => new Array(40).fill(0));
  const [confirmDelete, setConfirmDelete] = useState<{ targets: Download[]; torrents: number } | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsPage, setSettingsPage] = useState<SettingsPage>("general");
  const [batchOpen, setBatchOpen] = useState(false);
  const [grabberOpen, setGrabberOpen] = useState(false);
  const [verifyId, setVerifyId] = useState<string | null>(null);
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  // Links that arrived (a second launch, a drop, a paste, the "Link copied" toast) while a
  // dialog or the welcome was up: one modal at a time, so each waits for the add dialog's turn.
  const [waiting, setWaiting] = useState<Seed[]>([]);
  // The settings have been asked for (answered or failed): until then it is not known whether
  // the welcome covers the window.
  const [started, setStarted] = useState(settings !== null);
  const updateCheck = useRef({ done: false });
  const remembered = useRef(1024);
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  const addOpen = useRef(false);
  addOpen.current = add.open;
  const searchRef = useRef<HTMLInputElement>(null);
  const noticesSeen = useRef(new Set<number>());
  const menu = useContextMenu();

  const open_add = useCallback((seed: Seed) => setAdd({ open: true, seed }), []);
  const request_add = useCallback((seed: Seed) => setWaiting((w) => [...w, seed]), []);
  const fail = useCallback((e: unknown) => toast({ title: "Error", text: error_text(e), bad: true }), [toast]);
  const take_settings = useCallback((s: Settings) => {
    setSettings(s);
    apply_theme(s.theme);
  }, []);

  // Start: fetch, then follow events.
  useEffect(() => {
    let live = true;
    const pre = take_early_list();
    (pre?.list ?? api.list()).then((list) => {
      performance.mark("velloran:list");
      const changes = early.current ?? [];
      early.current = null;
      if (live) setHeld((h) => held_rows(changes.reduce((l, change) => change(l), list), h.shape + 1));
    }).catch(() => undefined);
    if (settings) {
      if (settings.speedLimitKbps) remembered.current = settings.speedLimitKbps;
    } else {
      api.getSettings().then((s) => {
        if (!live) return;
        take_settings(s);
        if (s.speedLimitKbps) remembered.current = s.speedLimitKbps;
      }).catch(() => undefined).finally(() => {
        if (live) setStarted(true);
      });
    }
    const on_list_event: Record<ListEvent, (p: unknown) => void> = {
      "download:upsert": (p) => {
        const d = p as Download;
        if (!early.current && !indexRef.current.has(d.id)) setAdded({ id: d.id });
        setRows((r) => apply_upsert(r, d));
        // A copied link that is now in the list is no longer offered.
        withdraw_offers((link) => link === d.url || link === d.pageUrl);
      },
      "download:removed": (p) => setRows((r) => apply_removed(r, (p as { id: string }).id)),
      "downloads:tick": (p) => {
        const items = p as DownloadTick[];
        for (const t of items) ticked.current.add(t.id);
        if (early.current) setRows((l) => apply_tick(held_rows(l, 0), items).list);
        else setHeld((h) => apply_tick(h, items));
      },
    };
    // Notices about the data files: those from before the page was up, then each new one.
    const show_notices = (list: Notice[]) => {
      for (const n of unseen(noticesSeen.current, list)) toast(notice_toast(n));
    };
    api.listNotices().then((list) => live && show_notices(list)).catch(() => undefined);
    // What changed while the early answer was on its way, then what changes from now on.
    for (const [event, payload] of pre?.events ?? []) on_list_event[event](payload);
    const subs: Promise<Unlisten>[] = [
      ...LIST_EVENTS.map((event) => listen_event(event, on_list_event[event])),
      listen_event("download:completed", (p) => {
        const d = p as Download;
        // The file is there but is not the one asked for: no cheerful "complete" and no Open.
        if (checksum_mismatch(d)) toast({ title: MISMATCH_TITLE, text: `${display_name(d)}: the file may be corrupt or tampered with`, bad: true, ttl: 8000 });
        else toast({ title: "Download complete", text: d.title, action: { label: "Open", run: () => void api.openFile(d.id).catch(fail) } });
      }),
      listen_event("download:failed", (p) => {
        const d = p as Download;
        toast({ title: "Download failed", text: d.error || d.title, bad: true, ttl: 8000 });
      }),
      listen_event("quota:reached", (p) => {
        const q = p as { mb: number; hours: number };
        toast({ title: "Download limit reached", text: `${q.mb} MB in ${q.hours} h — downloads resume when the period ends`, ttl: 9000 });
      }),
      listen_event("clipboard:link", (p) => {
        const url = (p as { url: string }).url;
        if (rowsRef.current.some((d) => d.url === url || d.pageUrl === url)) return;
        toast({ title: "Link copied", text: url, ttl: 7000, offer: url, action: { label: "Download", run: () => request_add({ url }) } });
      }),
      listen_event("external:open", (p) => request_add(p as Seed)),
      listen_event("app:notice", (p) => show_notices([p as Notice])),
      on_file_drag((e) => {
        if (e.type === "enter" || e.type === "over") setDragging(true);
        else if (e.type === "leave") setDragging(false);
        else {
          setDragging(false);
          const t = dropped_torrent(e.paths ?? []);
          if (t) request_add({ torrentFile: t });
        }
      }),
    ];
    return () => {
      live = false;
      for (const s of subs) void s.then((un) => un()).catch(() => undefined);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (settings?.theme !== "system") return;
    return follow_system_theme();
  }, [settings?.theme]);

  // With thousands of rows a tick must not re-sort or re-count unless something moved.
  const order_key = order_follows_ticks(sort) ? rows : held.shape;
  const order = useMemo(() => visible_rows(rowsRef.current, filter, search, sort).map((d) => d.id),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [order_key, filter, search, sort]);
  // A tick changes a few rows' figures: the visible list is patched at their places instead of
  // being rebuilt, unless the order itself changed.
  const shownRef = useRef<{ order: string[]; list: Download[]; pos: Map<string, number> } | null>(null);
  const visible = useMemo(() => {
    const prev = shownRef.current;
    const changed = ticked.current;
    ticked.current = new Set();
    let next: { order: string[]; list: Download[]; pos: Map<string, number> };
    if (prev && prev.order === order && changed.size > 0 && changed.size < order.length) {
      const list = prev.list.slice();
      for (const id of changed) {
        const i = prev.pos.get(id);
        const at = held.index.get(id);
        if (i !== undefined && at !== undefined) list[i] = rows[at];
      }
      next = { order, list, pos: prev.pos };
    } else {
      next = { order, list: order.map((id) => rows[held.index.get(id)!]), pos: new Map(order.map((id, i) => [id, i])) };
    }
    shownRef.current = next;
    return next.list;
  }, [order, rows, held.index]);
  const flags = useMemo(() => list_flags(rowsRef.current),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [held.shape]);
  const countsRef = useRef<Map<string, number>>(new Map());
  const counts = useMemo(() => {
    const next = nav_counts(rowsRef.current);
    if (!same_counts(next, countsRef.current)) countsRef.current = next;
    return countsRef.current;
  }, [held.shape]);
  const active = useMemo(() => rowsRef.current.reduce((n, d) => n + (is_active(d.status) ? 1 : 0), 0), [held.shape]);
  // The speed graph moves only while something runs or while speed it still shows has to scroll
  // away: with neither, no timer wakes the page every second (an idle program in the tray).
  const sampling = active > 0 || samples.some((v) => v !== 0);
  useEffect(() => {
    if (!sampling) return;
    const sampler = setInterval(() => setSamples((s) => push_sample(s, rowsRef.current)), 1000);
    return () => clearInterval(sampler);
  }, [sampling]);
  const toggle_group = useCallback((g: Group) => setExpanded((x) => {
    const n = new Set(x);
    if (n.has(g)) n.delete(g);
    else n.add(g);
    return n;
  }), []);
  const close_add = useCallback(() => setAdd((a) => ({ ...a, open: false })), []);
  const close_settings = useCallback(() => setSettingsOpen(false), []);
  const close_batch = useCallback(() => setBatchOpen(false), []);
  const close_grabber = useCallback(() => setGrabberOpen(false), []);
  const close_verify = useCallback(() => setVerifyId(null), []);
  const close_update = useCallback(() => setUpdate(null), []);
  const onboarding = shows_onboarding(settings);
  // Never two modal dialogs: the update offer waits for the others, the add dialog for all.
  const other_modal = settingsOpen || batchOpen || grabberOpen || verifyId !== null || confirmDelete !== null || onboarding;
  const update_shown = update !== null && !add.open && !other_modal;
  const add_blocked = add.open || other_modal || update_shown || !started;
  useEffect(() => {
    if (add_blocked || waiting.length === 0) return;
    setAdd({ open: true, seed: waiting[0] });
    setWaiting((w) => w.slice(1));
  }, [add_blocked, waiting]);
  // A dialog, a menu or the welcome covers the list.
  const covered = add.open || other_modal || update_shown || menu.is_open;
  const coveredRef = useRef(false);
  coveredRef.current = covered;
  // Meanwhile the popups, which float above other programs' windows, do not float over it.
  const toldCovered = useRef(false);
  useEffect(() => {
    if (covered === toldCovered.current) return;
    toldCovered.current = covered;
    window_op(covered ? "overlay_open" : "overlay_closed");
  }, [covered]);
  const finish_onboarding = useCallback((s: Settings) => take_settings(s), [take_settings]);
  useEffect(() => {
    if (settings && !onboarding) end_welcome_background();
  }, [settings, onboarding]);
  // A few seconds after the main view is first drawn (after the welcome on a first run), one
  // check for a newer release.
  const ready = settings !== null && !onboarding;
  useEffect(() => {
    if (!ready || updateCheck.current.done) return;
    const t = setTimeout(() => {
      void check_once(api, updateCheck.current).then((r) => r && setUpdate(r));
    }, UPDATE_DELAY_MS);
    return () => clearTimeout(t);
  }, [ready, api]);
  // Rows a filter, a search or their own change take out of the list leave the selection.
  useEffect(() => setSel((s) => keep_shown(s, order)), [order]);
  const selected = useMemo(() => selected_rows(held, sel.ids), [held, sel.ids]);
  // What Delete and the list's remove act on: the selected rows the list shows.
  const marked = useMemo(() => marked_visible(visible, sel.ids), [visible, sel.ids]);

  // The row with the focus ring, and the rows whose removal is under way (a key pressed again
  // before they leave the list does not remove them twice).
  const ring = useRef<string | null>(null);
  const on_ring = useCallback((id: string | null) => { ring.current = id; }, []);
  const leaving = useRef(new Set<string>());

  const remove = useCallback((targets: Download[], delete_files: boolean) => {
    const torrents = needs_delete_confirm(targets, delete_files);
    if (torrents) {
      setConfirmDelete({ targets, torrents });
      return;
    }
    setSel((s) => ({ ids: new Set(), anchor: s.anchor }));
    const ids = targets.map((d) => d.id);
    for (const id of ids) leaving.current.add(id);
    void remove_rows(api, targets, delete_files, toast).finally(() => {
      for (const id of ids) leaving.current.delete(id);
    });
  }, [api, toast]);

  const single = (fn: () => Promise<unknown>) => void fn().catch(fail);
  const one = (fn: (d: Download) => Promise<unknown>) => {
    if (selected.length === 1) single(() => fn(selected[0]));
  };

  const toggle_limiter = async () => {
    if (!settings) return;
    const { value, remembered: r } = limiter_toggle(settings.speedLimitKbps, remembered.current);
    remembered.current = r;
    try {
      setSettings(await update_settings(api, { speedLimitKbps: value }));
      toast({ title: value ? `Speed limiter on · ${value} KB/s` : "Speed limiter off" });
    } catch (e) {
      fail(e);
    }
  };
  const set_theme = async (theme: string) => {
    try {
      take_settings(await update_settings(api, { theme }));
    } catch {
      // the theme item reports nothing
    }
  };
  const export_list = async () => {
    try {
      const path = await save_dialog({ defaultPath: "Velloran list.txt", filters: [{ name: "Text", extensions: ["txt"] }] });
      if (!path) return;
      const n = await api.exportList(path, selected.length ? selected.map((d) => d.id) : null);
      toast({ title: `Exported ${count_of(n, "link")}` });
    } catch (e) {
      fail(e);
    }
  };
  const import_list = async () => {
    try {
      const path = await open_dialog({ multiple: false, filters: [{ name: "Link lists", extensions: ["txt", "ef2", "csv"] }] });
      if (typeof path !== "string") return;
      const res = await api.importList(path);
      toast({ title: `${count_of(res.added, "download")} added`, text: first_problem(res) });
    } catch (e) {
      fail(e);
    }
  };
  const clipboard_batch = async () => {
    try {
      const links = await api.extractLinks(await api.clipboardRead());
      if (!links.length) {
        toast({ title: "No links on the clipboard" });
        return;
      }
      const res = await api.addMany(links.map((url) => ({ url, startPaused: true })));
      toast({ title: `${count_of(res.added, "link")} added (paused)`, text: "Select them and press Resume" });
    } catch (e) {
      fail(e);
    }
  };
  const add_torrent = async () => {
    const path = await open_dialog({ multiple: false, filters: [{ name: "Torrent", extensions: ["torrent"] }] }).catch(() => null);
    open_add(typeof path === "string" ? { torrentFile: path } : null);
  };
  const open_settings = (page?: SettingsPage) => {
    if (page) setSettingsPage(page);
    setSettingsOpen(true);
  };
  const open_batch = () => setBatchOpen(true);
  const open_grabber = () => setGrabberOpen(true);
  const open_verify = (d: Download) => setVerifyId(d.id);

  const menus: { name: string; items: () => MenuItem[] }[] = [
    { name: "Tasks", items: () => [
      { label: "Add new download…   Ctrl+N", icon: "plus", run: () => open_add(null) },
      { label: "Add batch download…", icon: "list", run: open_batch },
      { label: "Add batch from clipboard", icon: "copy", run: () => void clipboard_batch() },
      { label: "Run site grabber…", icon: "globe", run: open_grabber },
      "sep",
      { label: "Export list…", icon: "up", run: () => void export_list() },
      { label: "Import list…", icon: "down", run: () => void import_list() },
    ] },
    { name: "File", items: () => [
      { label: "Resume", icon: "play", run: () => void resume_selection(api, selected, toast), disabled: !selected.some(can_resume) },
      { label: "Stop", icon: "pause", run: () => void stop_selection(api, selected, toast), disabled: !selected.some(can_stop) },
      { label: "Redownload", icon: "retry", run: () => void redownload_selection(api, selected, toast) },
      { label: "Open", icon: "open", run: () => one((d) => api.openFile(d.id)) },
      { label: "Open folder", icon: "folder", run: () => one((d) => api.showInFolder(d.id)) },
      "sep",
      { label: "Remove from list   Del", icon: "close", run: () => remove(marked, false), disabled: marked.length === 0 },
    ] },
    { name: "Downloads", items: () => [
      { label: "Resume all", icon: "play", run: () => single(api.resumeAll) },
      { label: "Stop all", icon: "pause", run: () => single(api.pauseAll) },
      { label: "Delete all completed", icon: "check", run: () => void delete_completed(api, rows, toast) },
      "sep",
      { label: "Start queue", icon: "bolt", run: () => void start_queue(api, rows, toast) },
      { label: "Stop queue", icon: "pause", run: () => void stop_queue(api, rows, toast) },
      { label: "Scheduler…", icon: "clock", run: () => open_settings("schedule") },
      "sep",
      { label: settings?.speedLimitKbps ? `Speed limiter: on (${settings.speedLimitKbps} KB/s) — turn off` : "Speed limiter: turn on", icon: "bolt", run: () => void toggle_limiter() },
      { label: "Options…", icon: "settings", run: () => open_settings() },
    ] },
    { name: "View", items: () => [
      { label: sideShown ? "Hide categories" : "Show categories", icon: "layers", run: () => setSideShown(!sideShown) },
      ...SORT_KEYS.map((k) => ({ label: `Arrange by ${k.label.toLowerCase()}${k.key === sort ? "  ✓" : ""}`, icon: "list", run: () => setSort(k.key) })),
      "sep" as const,
      settings?.theme === "dark"
        ? { label: "Light mode", icon: "sun", run: () => void set_theme("light") }
        : { label: "Dark mode", icon: "moon", run: () => void set_theme("dark") },
    ] },
    { name: "Help", items: () => [
      { label: "Help & FAQ", icon: "globe", run: () => single(() => api.openWebsite("help")) },
      { label: "Browser extension guide", icon: "puzzle", run: () => single(() => api.openWebsite("extension")) },
      { label: "Check for updates…", icon: "retry", run: () => open_settings("about") },
      { label: "About Velloran", icon: "shield", run: () => open_settings("about") },
    ] },
  ];

  const menusRef = useRef(menus);
  menusRef.current = menus;
  const stableMenus = useMemo(() => menusRef.current.map((m, i) => ({ name: m.name, items: () => menusRef.current[i].items() })), []);

  // Keys, paste and dropped links, for the whole window.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      // Ctrl+V outside a text field reads the clipboard through the program: a web view fires no
      // paste event where nothing can be edited, and "Ctrl+V anywhere" must still add the link.
      if (e.ctrlKey && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "v" && !takes_text(document.activeElement)) {
        // A number field still gets a pasted number; a link waits for the add dialog.
        if (!in_field(document.activeElement, false)) e.preventDefault();
        void api.clipboardRead().then((text) => {
          const link = pasted_link(text ?? "", false, addOpen.current);
          if (link) request_add({ url: link });
        }, () => undefined);
        return;
      }
      const targets = key_targets(marked, visible, ring.current, leaving.current);
      const action = key_action({ key: e.key, ctrl: e.ctrlKey, in_field: in_field(document.activeElement, true), has_targets: targets.length > 0 });
      // While a dialog, a menu or the welcome is up, the list's keys do nothing.
      if (!action || coveredRef.current) return;
      e.preventDefault();
      if (action === "add") open_add(null);
      else if (action === "search") searchRef.current?.focus();
      else if (action === "select_all") setSel({ ids: new Set(visible.map((d) => d.id)), anchor: sel.anchor });
      else remove(targets, false);
    };
    const onPaste = (e: ClipboardEvent) => {
      const link = pasted_link(e.clipboardData?.getData("text") ?? "", in_field(document.activeElement, false), addOpen.current);
      if (link) request_add({ url: link });
    };
    const onDragOver = (e: DragEvent) => e.preventDefault();
    const onDrop = (e: DragEvent) => {
      e.preventDefault();
      const link = dropped_link(e.dataTransfer?.getData("text/uri-list") ?? "", e.dataTransfer?.getData("text/plain") ?? "");
      if (link) {
        setDragging(false);
        request_add({ url: link });
      }
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("paste", onPaste);
    window.addEventListener("dragover", onDragOver);
    window.addEventListener("drop", onDrop);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("paste", onPaste);
      window.removeEventListener("dragover", onDragOver);
      window.removeEventListener("drop", onDrop);
    };
  }, [sel, visible, marked, remove, open_add, request_add, api]);

  const row_menu = (d: Download, x: number, y: number) => {
    const { targets, selection } = menu_targets(sel, rows, d.id);
    if (selection !== sel) setSel(selection);
    const finished = is_finished(d.status);
    const items: MenuItem[] = finished
      ? [
          { label: "Open", icon: "open", run: () => single(() => api.openFile(d.id)) },
          { label: "Open with…", icon: "app", run: () => single(() => api.openWith(d.id)) },
          { label: "Open folder", icon: "folder", run: () => single(() => api.showInFolder(d.id)) },
          { label: "Verify checksum…", icon: "shield", run: () => open_verify(d) },
          { label: "Redownload", icon: "retry", run: () => single(() => api.redownload(d.id)) },
        ]
      : [
          can_stop(d)
            ? { label: "Stop", icon: "pause", run: () => single(() => api.pause(d.id)) }
            : { label: d.status === "failed" ? "Retry" : "Resume", icon: "play", run: () => single(() => api.resume(d.id)) },
          { label: "Move to top", icon: "up", run: () => single(() => api.moveUp(d.id)) },
          d.queue === "scheduled"
            ? { label: "Download now (main queue)", icon: "bolt", run: () => single(() => api.setQueue(d.id, "main")) }
            : { label: "Move to scheduled queue", icon: "clock", run: () => single(() => api.setQueue(d.id, "scheduled")) },
        ];
    const link = source_link(d);
    if (link !== null) {
      items.push({ label: "Copy link", icon: "copy", run: () => void api.clipboardWrite(link).then(
        () => toast({ title: "Link copied" }),
        (e) => toast({ title: "Could not copy", text: error_text(e), bad: true })) });
    }
    items.push(
      "sep",
      { label: "Remove from list", icon: "close", run: () => remove(targets, false) },
    );
    if (finished) items.push({ label: "Delete file", icon: "trash", danger: true, run: () => remove(targets, true) });
    menu.open(x, y, items);
  };

  const handlers = {
    click: (id: string, e: MouseEvent) => setSel((s) => click_row(s, visible, id, { shift: e.shiftKey, ctrl: e.ctrlKey || e.metaKey })),
    double: (d: Download) => single(() => api.openFile(d.id)),
    menu: row_menu,
    key: (d: Download, key: "enter" | "space") => {
      if (key === "enter") setSel({ ids: new Set([d.id]), anchor: d.id });
      else setSel((s) => click_row(s, visible, d.id, { shift: false, ctrl: true }));
    },
    move: (from: string, to: string, mods: { shift: boolean; ctrl: boolean }) => setSel((s) => key_select(s, visible, from, to, mods)),
    button: (d: Download, name: string) => {
      if (name === "open") single(() => api.openFile(d.id));
      else if (name === "folder") single(() => api.showInFolder(d.id));
      else if (name === "stop") single(() => api.pause(d.id));
      else single(() => api.resume(d.id));
    },
  };
  const handlersRef = useRef(handlers);
  handlersRef.current = handlers;
  // Rows keep one set of handlers so that a tick redraws only the rows whose figures changed.
  const stable = useMemo(() => ({
    click: (id: string, e: MouseEvent) => handlersRef.current.click(id, e),
    double: (d: Download) => handlersRef.current.double(d),
    menu: (d: Download, x: number, y: number) => handlersRef.current.menu(d, x, y),
    button: (d: Download, n: string) => handlersRef.current.button(d, n),
    key: (d: Download, k: "enter" | "space") => handlersRef.current.key(d, k),
    move: (from: string, to: string, mods: { shift: boolean; ctrl: boolean }) => handlersRef.current.move(from, to, mods),
  }), []);

  const ribbonRef = useRef<RibbonActions>(null!);
  ribbonRef.current = {
    addUrl: () => open_add(null),
    addTorrent: () => void add_torrent(),
    resume: () => void resume_selection(api, selected, toast),
    stop: () => void stop_selection(api, selected, toast),
    stopAll: () => single(api.pauseAll),
    remove: () => remove(marked, false),
    deleteCompleted: () => void delete_completed(api, rows, toast),
    startQueue: () => void start_queue(api, rows, toast),
    stopQueue: () => void stop_queue(api, rows, toast),
    settings: () => open_settings(),
    scheduler: () => open_settings("schedule"),
    grabber: open_grabber,
    toggleLimiter: () => void toggle_limiter(),
  };
  // The ribbon keeps one set of actions that always run the latest ones.
  const ribbonActions = useMemo(() => {
    const out = {} as RibbonActions;
    for (const k of Object.keys(ribbonRef.current) as (keyof RibbonActions)[]) out[k] = () => ribbonRef.current[k]();
    return out;
  }, []);

  // The details pane shows the one selected row.
  const shown = selected.length === 1 ? selected[0] : null;

  return (
    <div className={`app${sideShown ? "" : " noside"}`}>
      <TitleBar menus={stableMenus} openMenu={menu.open} search={search} setSearch={setSearch} searchRef={searchRef} />
      <Ribbon s={ribbon_state(flags, selected, marked, settings)} a={ribbonActions} />
      {sideShown && (
        <SideBar counts={counts} filter={filter} setFilter={setFilter} samples={samples} active={active}
          limit={settings?.speedLimitKbps ?? 0} expanded={expanded} toggle={toggle_group} />
      )}
      <main className="main">
        <div className="toolbar slim">
          <h1>{list_heading(filter)}</h1>
          <span className="hint">{count_line(visible.length, marked.length)}</span>
          <div className="spacer" />
          <label className="arrange">Arrange
            <select className="select" value={sort} onChange={(e) => setSort(e.target.value as SortKey)}>
              {SORT_KEYS.map((k) => <option key={k.key} value={k.key}>{k.label}</option>)}
            </select>
          </label>
        </div>
        <DownloadList visible={visible} total={rows.length} selected={sel.ids} handlers={stable} layoutKey={order} schedule={settings?.schedule} revealed={shown?.id ?? null}
          topKey={`${filter.group}\u0000${filter.cat ?? ""}\u0000${search.trim()}`} added={added}
          onRing={on_ring} onEmptyClick={() => setSel((s) => ({ ids: new Set(), anchor: s.anchor }))} />
        <DetailsPane d={shown} onDescription={(d, text) => single(() => api.setDescription(d.id, text))} />
      </main>
      <AddDownloadDialog open={add.open} seed={add.seed} settings={settings} onClose={close_add} />
      <SettingsDialog open={settingsOpen} settings={settings} page={settingsPage} setPage={setSettingsPage}
        onClose={close_settings} onSaved={take_settings} />
      <BatchDialog open={batchOpen} onClose={close_batch} />
      <SiteGrabberDialog open={grabberOpen} onClose={close_grabber} />
      <VerifyChecksumDialog id={verifyId} onClose={close_verify} />
      <UpdateDialog info={update_shown ? update : null} onClose={close_update} />
      {/* A welcome that is there from the first frame does not fade in over the main view. */}
      <AnimatePresence initial={false}>
        {onboarding && settings && <OnboardingView key="onb" settings={settings} onDone={finish_onboarding} />}
      </AnimatePresence>
      <Modal
        open={confirmDelete !== null} onClose={() => setConfirmDelete(null)} title="Delete files" icon="trash"
        body={<p>{confirmDelete && `The files of ${count_of(confirmDelete.torrents, "torrent")} are deleted for good; torrent files do not go to the Trash. Other files go to the Trash.`}</p>}
        footer={<>
          <div className="spacer" />
          <button className="btn" onClick={() => setConfirmDelete(null)}>Cancel</button>
          <button className="btn primary danger-fill" onClick={() => {
            const c = confirmDelete;
            setConfirmDelete(null);
            if (!c) return;
            setSel((s) => ({ ids: new Set(), anchor: s.anchor }));
            void remove_rows(api, c.targets, true, toast);
          }}>Delete files</button>
        </>}
      />
      {menu.element}
      {dragging && <div className="dropzone">Drop to download</div>}
    </div>
  );
}
