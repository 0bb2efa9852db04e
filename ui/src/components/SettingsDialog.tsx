// The settings dialog: eight pages that edit a copy of the settings, saved as the user's changes.
import { motion } from "motion/react";
import { useCallback, useContext, useEffect, useId, useRef, useState, type ReactNode } from "react";
import { CommandApi, type Api, type AppInfo } from "../api";
import { open_dialog } from "../bridge";
import { clock_may_grow, count_of, error_text, minutes_to_clock, time_sentence, typed_clock } from "../logic/format";
import {
  apply_edits, app_update_text, CATEGORY_ORDER, engine_text, category_dirs, category_folder, days_text, is_dirty, one_decimal,
  set_category_dir, toggle_day, upper_types, word_count, type UpdateInfo, browsers_line,
} from "../logic/settings";
import type { Schedule, Settings } from "../types";
import { FieldProblems, Modal, NumberField, SegmentedChoice, SettingsGroup, SettingsRow, Switch, useToast } from "./controls";
import { useExtensionFolder } from "./ExtensionFolder";
import { Icon } from "./Icon";
import { SPRING } from "./motion";
import { NetworkPage } from "./NetworkPage";

export type SettingsPage = "general" | "downloads" | "speed" | "network" | "browser" | "torrent" | "schedule" | "about";

export const PAGES: { v: SettingsPage; label: string; icon: string }[] = [
  { v: "general", label: "General", icon: "settings" },
  { v: "downloads", label: "Downloads", icon: "down" },
  { v: "speed", label: "Speed", icon: "bolt" },
  { v: "network", label: "Network", icon: "globe" },
  { v: "browser", label: "Browser", icon: "puzzle" },
  { v: "torrent", label: "Torrents", icon: "magnet" },
  { v: "schedule", label: "Scheduler", icon: "clock" },
  { v: "about", label: "About", icon: "shield" },
];

export const DEFAULT_CAPTURE = "7Z ACE ARJ BZ2 CAB GZ GZIP LHA LZ LZH LZMA R0* R1* RAR TAR TBZ TBZ2 TGZ TXZ XZ Z ZIP ZIPX ZST AAB APK APKS APPIMAGE APPX APPXBUNDLE BIN CRX DEB DMG EXE IMG IPA ISO JAR MSI MSIX MSIXBUNDLE MSU OVA PKG RPM SNAP VHD VHDX VMDK XAPK XPI 3G2 3GP ASF AVI DIVX F4V FLV M2TS M4V MKV MOV MP4 MPE MPEG MPG MTS MXF OGV QT RM RMVB TS VOB WEBM WMV AAC AC3 AIF AIFF AMR APE AU DTS FLAC M4A M4B M4R MID MIDI MKA MP2 MP3 MPA OGA OGG OPUS RA WAV WMA WV AZW AZW3 CSV DJVU DOC DOCM DOCX DOT DOTX EPUB FB2 KEY MOBI NUMBERS ODG ODP ODS ODT OXPS PAGES PDF POT POTX PPS PPSX PPT PPTM PPTX RTF TXT XLS XLSB XLSM XLSX XPS AI ARW AVIF BMP CR2 CR3 DNG EPS GIF HEIC HEIF ICO JFIF JPEG JPG NEF ORF PNG PSD RAF RAW SVG TIF TIFF WEBP ASS ICS SRT SUB VCF VTT OTF TTF WOFF WOFF2 BLEND DWG DXF FBX GLB GLTF GPX KML KMZ OBJ SKP STL ACCDB DB MDB SQL SQLITE PSB INDD INDT IDML AEP AEPX AET PRPROJ PRTL MOGRT XD FLA SWF ABR ASL ATN ACO ASE XMP LRCAT LRTEMPLATE SESX AIT CDR CDT CMX CPT CDX CSL DES DWF DWFX DWT DGN RVT RFA IPT IAM IDW SLDPRT SLDASM STEP STP IGES IGS SAT 3DS MAX C4D MA MB SKETCH FIG AFDESIGN AFPHOTO AFPUB XCF KRA CLIP TORRENT";
export const DEFAULT_EXCLUDED = "download.windowsupdate.com dl.delivery.mp.microsoft.com";
export const PRODUCT_HOST = "velloran.app";

const DAY_NAMES = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const CONNECTIONS = [1, 4, 8, 16, 32];

type SettingsApi = Pick<Api, "getSettings" | "setSettings" | "appInfo" | "checkUpdate" | "installUpdate" | "updateVideoEngine" | "revealExtensionFolder" | "extensionFolder" | "clipboardWrite" | "openWebsite">;

// The About page's last update check outlives the dialog.
let last_update: UpdateInfo | null = null;
let last_info: AppInfo | null = null;

export function SettingsDialog(props: {
  open: boolean; settings: Settings | null; page: SettingsPage; setPage: (p: SettingsPage) => void;
  onClose: () => void; onSaved: (s: Settings) => void; api?: SettingsApi;
}) {
  const api = props.api ?? CommandApi;
  const toast = useToast();
  const [copy, setCopy] = useState<Settings | null>(props.settings);
  const [info, setInfo] = useState<AppInfo | null>(last_info);
  const [update, setUpdate] = useState<UpdateInfo | null>(last_update);
  const [busy, setBusy] = useState<"" | "check" | "install" | "ytdlp">("");
  const [saving, setSaving] = useState(false);
  // The record the copy is compared with and saved over: the settings as the program holds them
  // when the dialog opens. The main view's record may be older (the done popup's "Don't show
  // again", a folder remembered in the confirm popup, the tray); it only fills the dialog until
  // the fresh one arrives.
  const [given, setGiven] = useState<Settings | null>(props.settings);
  const opening = useRef(0);
  // What number fields hold that cannot be saved, by label.
  const problems = useRef(new Map<string, string>());
  const report_problem = useCallback((label: string, problem: string | null) => {
    if (problem) problems.current.set(label, problem);
    else problems.current.delete(label);
  }, []);

  useEffect(() => {
    if (!props.open) return;
    const mine = ++opening.current;
    const held = props.settings;
    setGiven(held);
    setCopy(held);
    api.getSettings().then((fresh) => {
      if (opening.current !== mine) return;
      // Whatever was changed here before the answer came stays changed.
      setCopy((c) => (c && held ? apply_edits(fresh, held, c) : fresh));
      setGiven(fresh);
    }).catch(() => undefined);
    return () => { opening.current += 1; };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.open, props.settings]);

  const refresh_info = () =>
    api.appInfo().then((i) => {
      last_info = i;
      setInfo(i);
    }).catch(() => undefined);
  useEffect(() => {
    if (props.open) void refresh_info();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.open]);

  const dirty = is_dirty(given, copy);
  const set = (change: Partial<Settings>) => setCopy((c) => (c ? { ...c, ...change } : c));
  const set_schedule = (change: Partial<Schedule>) => setCopy((c) => (c ? { ...c, schedule: { ...c.schedule, ...change } } : c));

  const save = async () => {
    if (!copy || !given || saving) return;
    const [problem] = problems.current.values();
    if (problem) {
      toast({ title: "Could not save", text: problem, bad: true });
      return;
    }
    setSaving(true);
    try {
      // Only what was changed here is written, over the settings as they are now.
      const current = await api.getSettings();
      const stored = await api.setSettings(apply_edits(current, given, copy));
      props.onSaved(stored);
      toast({ title: "Settings saved" });
      props.onClose();
    } catch (e) {
      toast({ title: "Could not save", text: error_text(e), bad: true });
    } finally {
      setSaving(false);
    }
  };

  const pick = async (start: string): Promise<string | null> => {
    const r = await open_dialog({ directory: true, multiple: false, defaultPath: start }).catch(() => null);
    return typeof r === "string" ? r : null;
  };

  const about = async (which: "check" | "install" | "ytdlp") => {
    setBusy(which);
    try {
      if (which === "check") {
        const r = await api.checkUpdate();
        last_update = r;
        setUpdate(r);
      } else if (which === "install") {
        await api.installUpdate();
      } else {
        const text = await api.updateVideoEngine();
        toast({ title: "Video engine", text, whole: true });
        await refresh_info();
      }
    } catch (e) {
      if (which === "check") toast({ title: "Update check failed", text: error_text(e), bad: true });
      // The system's engine is not ours to update: the answer says who does, and nothing failed.
      else if (which === "ytdlp" && info?.ytdlpSystem) toast({ title: "Video engine", text: error_text(e), whole: true });
      else toast({ title: "Update failed", text: error_text(e), bad: true, whole: which === "ytdlp" });
    } finally {
      setBusy("");
    }
  };

  const s = copy;
  let page: ReactNode = null;
  if (s) {
    switch (props.page) {
      case "general":
        page = <GeneralPage s={s} set={set} setCopy={setCopy} pick={pick} />;
        break;
      case "downloads":
        page = <DownloadsPage s={s} set={set} />;
        break;
      case "speed":
        page = <SpeedPage s={s} set={set} />;
        break;
      case "network":
        page = <NetworkPage s={s} setCopy={(f) => setCopy((c) => (c ? f(c) : c))} />;
        break;
      case "browser":
        page = <BrowserPage s={s} set={set} info={info} api={api} />;
        break;
      case "torrent":
        page = <TorrentPage s={s} set={set} />;
        break;
      case "schedule":
        page = <SchedulePage s={s} set_schedule={set_schedule} />;
        break;
      case "about":
        page = <AboutPage info={info} update={update} busy={busy} run={(w) => void about(w)} api={api} />;
        break;
    }
  }

  const body = (
    <div className="settings">
      <nav aria-label="Settings pages">
        {PAGES.map((p) => (
          <button key={p.v} className={`nav${p.v === props.page ? " on" : ""}`} aria-current={p.v === props.page ? "page" : undefined}
            onClick={() => props.setPage(p.v)}>
            {p.v === props.page && <motion.span className="navbg" layoutId="setnavbg" transition={SPRING} />}
            <span className="caret" />
            <Icon name={p.icon} size={16} />
            <span className="nlabel">{p.label}</span>
          </button>
        ))}
      </nav>
      <motion.div key={props.page} className="spage" initial={{ opacity: 0, y: 8 }} animate={{ opacity: 1, y: 0 }} transition={{ duration: 0.16 }}>
        <FieldProblems.Provider value={report_problem}>{page}</FieldProblems.Provider>
      </motion.div>
    </div>
  );
  const footer = (
    <>
      {dirty && <span className="hint">Unsaved changes</span>}
      <div className="spacer" />
      <button className="btn" onClick={props.onClose}>Cancel</button>
      <button className="btn primary" disabled={!dirty || saving} onClick={() => void save()}>Save</button>
    </>
  );
  return <Modal open={props.open} onClose={props.onClose} title="Settings" icon="settings" wide body={body} footer={footer} />;
}

type Set = (change: Partial<Settings>) => void;
const bool = (v: unknown): boolean => v === true;
const num = (v: unknown): number => (typeof v === "number" ? v : 0);
const text = (v: unknown): string => (typeof v === "string" ? v : "");

function GeneralPage({ s, set, setCopy, pick }: { s: Settings; set: Set; setCopy: (f: (c: Settings | null) => Settings | null) => void; pick: (start: string) => Promise<string | null> }) {
  const dirs = category_dirs(s);
  return (
    <>
      <SettingsGroup title="Files">
        <SettingsRow title="Download folder" description={<span className="mono spath" title={s.downloadDir}>{s.downloadDir}</span>}>
          <button className="btn" onClick={() => void pick(s.downloadDir).then((d) => d && set({ downloadDir: d }))}>
            <Icon name="folder" size={16} />Change
          </button>
        </SettingsRow>
        <SettingsRow title="Sort into folders by type" description="Video, Music, Documents, Programs, Compressed, Torrents">
          <Switch label="Sort into folders by type" on={bool(s.sortIntoCategories)} onChange={(v) => set({ sortIntoCategories: v })} />
        </SettingsRow>
      </SettingsGroup>
      {bool(s.sortIntoCategories) && (
        <SettingsGroup title="Folder for each type">
          {CATEGORY_ORDER.map((c) => {
            const folder = category_folder(s, c);
            const own = c.toLowerCase() in dirs;
            return (
              <SettingsRow key={c} title={c} description={<span className="mono spath" title={folder}>{folder}</span>}>
                {own && <button className="btn sm" aria-label={`Default folder for ${c}`} onClick={() => setCopy((x) => (x ? set_category_dir(x, c, null) : x))}>Default</button>}
                <button className="btn sm" aria-label={`Change folder for ${c}`}
                  onClick={() => void pick(dirs[c.toLowerCase()] || s.downloadDir).then((d) => d && setCopy((x) => (x ? set_category_dir(x, c, d) : x)))}>
                  <Icon name="folder" size={14} />Change
                </button>
              </SettingsRow>
            );
          })}
        </SettingsGroup>
      )}
      <SettingsGroup title="App">
        <SettingsRow title="Theme">
          <SegmentedChoice id="theme" label="Theme" value={s.theme} onChange={(v) => set({ theme: v })}
            options={[{ v: "light", label: "Light" }, { v: "dark", label: "Dark" }, { v: "system", label: "System" }]} />
        </SettingsRow>
        <SettingsRow title="Start on login" description="Starts quietly in the tray, so the browser button always works">
          <Switch label="Start on login" on={bool(s.startOnLogin)} onChange={(v) => set({ startOnLogin: v })} />
        </SettingsRow>
        <SettingsRow title="Keep running in the tray when closed" description="Downloads continue after you close the window">
          <Switch label="Keep running in the tray when closed" on={bool(s.minimizeToTray)} onChange={(v) => set({ minimizeToTray: v })} />
        </SettingsRow>
      </SettingsGroup>
    </>
  );
}

function SwitchRow({ s, set, k, title, description }: { s: Settings; set: Set; k: string; title: string; description?: ReactNode }) {
  return (
    <SettingsRow title={title} description={description}>
      <Switch label={title} on={bool(s[k])} onChange={(v) => set({ [k]: v })} />
    </SettingsRow>
  );
}

function DownloadsPage({ s, set }: { s: Settings; set: Set }) {
  return (
    <>
      <SettingsGroup title="Popups">
        <SwitchRow s={s} set={set} k="showAddPopup" title="Ask before starting browser downloads" description="Show the Start / Later / Cancel popup. Off = start right away" />
        <SwitchRow s={s} set={set} k="showCompletePopup" title={'Show "Download complete" popup'} description="Open / Show in folder when a download finishes" />
        <SwitchRow s={s} set={set} k="notifyOnComplete" title="Desktop notification when done" />
      </SettingsGroup>
      <SettingsGroup title="Sounds">
        <SwitchRow s={s} set={set} k="soundOnComplete" title="Play a sound when a download finishes" description="Uses your desktop's sound theme" />
        <SwitchRow s={s} set={set} k="soundOnFailed" title="Play a sound when a download fails" />
      </SettingsGroup>
      <SettingsGroup title="Behaviour">
        <SettingsRow title="If the same link is added again">
          <SegmentedChoice id="dup" label="If the same link is added again" value={text(s.onDuplicate)} onChange={(v) => set({ onDuplicate: v })}
            options={[{ v: "copy", label: "Download again" }, { v: "skip", label: "Keep existing" }]} />
        </SettingsRow>
        <SwitchRow s={s} set={set} k="clipboardWatch" title="Catch copied links" description="Offer to download file, video and magnet links you copy" />
        <SettingsRow title="Retries when a download fails" description="With growing pauses between tries">
          <NumberField label="Retries" value={num(s.autoRetry)} min={0} max={20} onChange={(v) => set({ autoRetry: v })} />
        </SettingsRow>
      </SettingsGroup>
      <SettingsGroup title="Finished files">
        <SwitchRow s={s} set={set} k="virusScan" title="Scan for viruses" description="Checks each finished file with ClamAV" />
        <SwitchRow s={s} set={set} k="keepServerDate" title="Keep the server's file date" description="Use the date the website reports instead of today" />
      </SettingsGroup>
    </>
  );
}

function SpeedPage({ s, set }: { s: Settings; set: Set }) {
  const conns = num(s.connectionsPerDownload);
  return (
    <>
      <SettingsGroup title="Parallel downloads">
        <SettingsRow title="Downloads at the same time" description="Others wait in the queue">
          <NumberField label="Downloads at the same time" value={num(s.maxParallel)} min={1} max={16} onChange={(v) => set({ maxParallel: v })} />
        </SettingsRow>
        <SettingsRow title="Connections per download" description="More connections = faster on most servers. Busy servers are detected and capped automatically">
          <SegmentedChoice id="conns" label="Connections per download" value={CONNECTIONS.includes(conns) ? String(conns) : null}
            onChange={(v) => set({ connectionsPerDownload: Number(v) })}
            options={CONNECTIONS.map((n) => ({ v: String(n), label: String(n) }))} />
        </SettingsRow>
      </SettingsGroup>
      <SettingsGroup title="Limit">
        <SettingsRow title="Speed limit" description="0 = unlimited. Applies to files, videos and torrent downloads">
          <NumberField label="Speed limit" value={num(s.speedLimitKbps)} min={0} unit="KB/s" width={96} onChange={(v) => set({ speedLimitKbps: v })} />
        </SettingsRow>
      </SettingsGroup>
    </>
  );
}

function BrowserPage({ s, set, info, api }: { s: Settings; set: Set; info: AppInfo | null; api: SettingsApi }) {
  const folder = useExtensionFolder(api);
  const all = bool(s.captureAllTypes);
  const types = text(s.captureExtensions);
  return (
    <>
      <div className="callout">
        <Icon name="puzzle" />
        <div style={{ flex: 1 }}>
          <div className="ctitle">Browser extension</div>
          <div className="ctext">Download button on videos, takes over file downloads, right-click "Download with Velloran".</div>
          <div className="inline" style={{ marginTop: 10 }}>
            <button className="btn primary sm" onClick={() => void folder.open()}>
              <Icon name="folder" size={14} />Extension folder
            </button>
            <button className="btn sm" onClick={() => void api.openWebsite("extension").catch(() => undefined)}><Icon name="globe" size={14} />Install guide</button>
            {info && <span className="hint" title={info.browsers.join("\n")}>{browsers_line(info.browsers.length)}</span>}
          </div>
          {folder.problem}
        </div>
      </div>
      <SettingsGroup title="In the browser">
        <SwitchRow s={s} set={set} k="showVideoButton" title="Show the Download button on videos and photos"
          description="The button at the top-right of videos, audio and pictures on web pages (photos save in one click)" />
      </SettingsGroup>
      <SettingsGroup title="Take over downloads">
        <SwitchRow s={s} set={set} k="captureAllTypes" title="Take over every file type"
          description="Any file the browser downloads (Adobe, CorelDRAW, AutoCAD, anything) comes to Velloran. Turn off to use only the list below." />
      </SettingsGroup>
      <SettingsGroup title={all ? "Known file types (also used for copied links)" : "Take over these file types"}>
        <textarea className="input" rows={3} spellCheck={false} aria-label="File types to take over" value={types}
          onChange={(e) => set({ captureExtensions: upper_types(e.target.value) })} />
        <div className="row-actions">
          <span className="hint">{count_of(word_count(types), "type")} · separated by spaces</span>
          <button className="btn sm" aria-label="Reset file types" onClick={() => set({ captureExtensions: DEFAULT_CAPTURE })}>Reset</button>
        </div>
      </SettingsGroup>
      <SettingsGroup title="Never take over downloads from">
        <input className="input mono" spellCheck={false} aria-label="Excluded sites" value={text(s.excludedSites)}
          onChange={(e) => set({ excludedSites: e.target.value })} />
        <div className="row-actions">
          <span className="hint">Site names separated by spaces</span>
          <button className="btn sm" aria-label="Reset excluded sites" onClick={() => set({ excludedSites: DEFAULT_EXCLUDED })}>Reset</button>
        </div>
      </SettingsGroup>
    </>
  );
}

function TorrentPage({ s, set }: { s: Settings; set: Set }) {
  const note = <span className="soft">applies on next start</span>;
  const seeding = bool(s.seedAfterDownload);
  return (
    <>
      <SettingsGroup title="Seeding">
        <SwitchRow s={s} set={set} k="seedAfterDownload" title="Keep seeding after download" description="Share the finished files with other people" />
        <div className={seeding ? undefined : "dim"} inert={!seeding}>
          <SettingsRow title="Stop seeding at ratio" description="Uploaded ÷ size. 0 = keep seeding until you pause it">
            <NumberField label="Seed ratio" value={num(s.torrentSeedRatio)} min={0} max={100} whole={false} onChange={(v) => set({ torrentSeedRatio: one_decimal(v) })} />
          </SettingsRow>
        </div>
        <SettingsRow title="Upload limit" description="0 = unlimited. Also limits sharing while downloading">
          <NumberField label="Upload limit" value={num(s.torrentUploadLimitKbps)} min={0} unit="KB/s" width={96} onChange={(v) => set({ torrentUploadLimitKbps: v })} />
        </SettingsRow>
      </SettingsGroup>
      <SettingsGroup title="Connection">
        <SettingsRow title="Peers per torrent" description={<>0 = automatic · {note}</>}>
          <NumberField label="Peers per torrent" value={num(s.torrentPeerLimit)} min={0} max={500} onChange={(v) => set({ torrentPeerLimit: v })} />
        </SettingsRow>
        <SettingsRow title="Listening port" description={<>0 = automatic · {note}</>}>
          <NumberField label="Listening port" value={num(s.torrentListenPort)} min={0} max={65535} width={96} onChange={(v) => set({ torrentListenPort: v })} />
        </SettingsRow>
        <SwitchRow s={s} set={set} k="torrentUpnp" title="Open the port on my router (UPnP)" description={note} />
        <SwitchRow s={s} set={set} k="torrentDht" title="Find peers without trackers (DHT)" description={<>Needed for most magnet links · {note}</>} />
        <SwitchRow s={s} set={set} k="torrentExtraTrackers" title="Add public trackers" description={<>Helps magnets that list few trackers · {note}</>} />
      </SettingsGroup>
      <p className="hint">Only download content you have the right to share.</p>
    </>
  );
}

// A clock field that keeps what is being typed. It is a text field of its own: the desktop's
// web view reads digits typed into its time field as one number for the hours (0, 1, 3, 0 gave
// 23:00), and a browser's time field empties its value while hours or minutes are half typed.
// Only a whole time is stored ("07:30", "7:30", "0730"); what is on its way to one ("073") is
// stored when it gets there. A text that cannot become a time ("25", "9999"), or that is left
// unfinished ("7"), is marked, kept for mending and holds the dialog's Save back. A blank field
// gets the stored time back when it loses the focus.
function TimeField({ label, minute, onChange }: { label: string; minute: number; onChange: (m: number) => void }) {
  const [text, setText] = useState(() => minutes_to_clock(minute));
  const [editing, setEditing] = useState(false);
  const report = useContext(FieldProblems);
  const note = useId();
  const typed = text.trim();
  const unsaved = typed !== "" && typed_clock(typed) === null;
  const wrong = unsaved && !(editing && clock_may_grow(typed));
  useEffect(() => report(label, unsaved ? time_sentence(label) : null), [report, label, unsaved]);
  useEffect(() => () => report(label, null), [report, label]);
  useEffect(() => {
    if (!editing) setText(minutes_to_clock(minute));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [minute]);
  return (
    <span className="num">
      <input className="input" inputMode="numeric" aria-label={label} placeholder="hh:mm" maxLength={5} spellCheck={false}
        style={{ width: 110, height: 32, textAlign: "left" }} value={text}
        aria-invalid={wrong || undefined} aria-describedby={wrong ? note : undefined}
        onFocus={(e) => {
          setEditing(true);
          e.target.select();
        }}
        onBlur={() => {
          setEditing(false);
          if (!unsaved) setText(minutes_to_clock(minute));
        }}
        onChange={(e) => {
          setText(e.target.value);
          const m = typed_clock(e.target.value);
          if (m !== null) onChange(m);
        }} />
      {wrong && <span className="num-note" id={note} role="alert">00:00 to 23:59</span>}
    </span>
  );
}

function SchedulePage({ s, set_schedule }: { s: Settings; set_schedule: (c: Partial<Schedule>) => void }) {
  const sc = s.schedule;
  const days = Array.isArray(sc?.days) ? sc.days : [];
  const on = !!sc?.enabled;
  return (
    <SettingsGroup title="Time window">
      <SettingsRow title="Use the scheduler" description={'Downloads added with "Later" start inside this window'}>
        <Switch label="Use the scheduler" on={on} onChange={(v) => set_schedule({ enabled: v })} />
      </SettingsRow>
      <div className={on ? undefined : "dim"} inert={!on}>
        <SettingsRow title="From – to">
          <span className="inline">
            <TimeField label="Start time" minute={sc?.startMinute ?? 0} onChange={(m) => set_schedule({ startMinute: m })} />
            –
            <TimeField label="Stop time" minute={sc?.stopMinute ?? 0} onChange={(m) => set_schedule({ stopMinute: m })} />
          </span>
        </SettingsRow>
        <SettingsRow title="Days" description={days_text(days)}>
          <div className="days">
            {["S", "M", "T", "W", "T", "F", "S"].map((l, i) => (
              <button key={i} className={days.includes(i) ? "on" : undefined} title={DAY_NAMES[i]} aria-label={DAY_NAMES[i]}
                aria-pressed={days.includes(i)} onClick={() => set_schedule({ days: toggle_day(days, i) })}>{l}</button>
            ))}
          </div>
        </SettingsRow>
        <SettingsRow title="When the queue is done">
          <SegmentedChoice id="whendone" label="When the queue is done" value={sc?.whenDone ?? "none"} onChange={(v) => set_schedule({ whenDone: v })}
            options={[{ v: "none", label: "Nothing" }, { v: "sleep", label: "Sleep" }, { v: "shutdown", label: "Shut down" }]} />
        </SettingsRow>
      </div>
    </SettingsGroup>
  );
}

function AboutPage({ info, update, busy, run, api }: {
  info: AppInfo | null; update: UpdateInfo | null; busy: string; run: (w: "check" | "install" | "ytdlp") => void; api: SettingsApi;
}) {
  const any = busy !== "";
  const ref = useRef<HTMLDivElement>(null);
  return (
    <div ref={ref}>
      <div className="callout" style={{ alignItems: "center" }}>
        <img src="/logo.png" alt="" width={44} height={44} style={{ borderRadius: 12 }} />
        <div>
          <div className="ctitle">Velloran {info?.version ?? ""}</div>
          <div className="ctext">{PRODUCT_HOST}</div>
        </div>
      </div>
      <SettingsGroup title="Updates">
        <SettingsRow title="App" description={app_update_text(update)}>
          {update?.available ? (
            <button className="btn primary sm" disabled={any} onClick={() => run("install")}>Install</button>
          ) : (
            <button className="btn sm" disabled={any} onClick={() => run("check")}>
              {busy === "check" ? <span className="spin" /> : <Icon name="retry" size={14} />}Check
            </button>
          )}
        </SettingsRow>
        <SettingsRow title="Video engine" description={engine_text(info)}>
          {/* The system's package is the system's to update: nothing here could. */}
          {info?.ytdlpSystem ? (
            <span className="hint">Updated by the system</span>
          ) : (
            <button className="btn sm" disabled={any} onClick={() => run("ytdlp")}>
              {busy === "ytdlp" ? <span className="spin" /> : <Icon name="retry" size={14} />}Update now
            </button>
          )}
        </SettingsRow>
      </SettingsGroup>
      <SettingsGroup title="Privacy">
        <SettingsRow title="No account, no tracking" description="Everything stays on this computer">
          <button className="btn sm" onClick={() => void api.openWebsite("privacy").catch(() => undefined)}>Read</button>
        </SettingsRow>
      </SettingsGroup>
      <p className="hint mono sel-text">{info?.dataDir ?? ""}</p>
    </div>
  );
}
