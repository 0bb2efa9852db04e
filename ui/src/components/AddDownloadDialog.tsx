// The dialog in which the user adds one link, a video page, a magnet link or a .torrent file.
import { motion } from "motion/react";
import { memo, useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { CommandApi } from "../api";
import { open_dialog } from "../bridge";
import {
  AddDialogModel, can_add, format_badge, format_details, formats_for_tab, offers_plain_file, PRESETS, type Seed,
} from "../logic/add-dialog";
import { count_of, format_duration, format_size } from "../logic/format";
import type { Settings } from "../types";
import { Checklist, Modal, Tabs, useToast } from "./controls";
import { category_icon, Icon } from "./Icon";

const ALGOS = [["sha256", "SHA-256"], ["sha1", "SHA-1"], ["md5", "MD5"], ["sha512", "SHA-512"]] as const;
const CONNS = [1, 2, 4, 8, 16, 24, 32];

export const AddDownloadDialog = memo(function AddDownloadDialog({ open, seed, settings, onClose }: { open: boolean; seed: Seed; settings: Settings | null; onClose: () => void }) {
  const toast = useToast();
  const model = useMemo(() => new AddDialogModel({ api: CommandApi, toast }), [toast]);
  const s = useSyncExternalStore(model.subscribe, model.snapshot);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!open) return;
    model.open(seed);
    if (!(seed && "torrentFile" in seed)) {
      const t = setTimeout(() => input.current?.focus(), 60);
      return () => clearTimeout(t);
    }
  }, [open, seed, model]);

  const close = () => {
    model.close();
    onClose();
  };
  const submit = async (later: boolean) => {
    if (await model.submit(later)) close();
  };
  const pick_torrent = async () => {
    const path = await open_dialog({ filters: [{ name: "Torrent", extensions: ["torrent"] }] });
    if (typeof path === "string") await model.load_torrent(path, false);
  };
  const pick_folder = async () => {
    const path = await open_dialog({ directory: true, multiple: false, title: "Save to folder" });
    if (typeof path === "string") model.set_folder(path);
  };

  const r = s.result;
  const ok = can_add(s);
  const body = (
    <div className="add">
      {!s.stored && (
        <div className="urlbox inline">
          <input
            ref={input} className="input" aria-label="Link" placeholder="Paste a link: file, video page or magnet" spellCheck={false}
            value={s.text} onChange={(e) => model.set_text(e.target.value)}
            aria-invalid={s.problem ? true : undefined} aria-describedby={s.problem ? "add-problem" : undefined}
            onKeyDown={(e) => {
              if (e.key !== "Enter") return;
              if (ok) void submit(false);
              else model.explain();
            }}
          />
          <button className="btn" title="Open a .torrent file" onClick={() => void pick_torrent()}><Icon name="magnet" size={16} />.torrent</button>
        </div>
      )}
      {s.busy && (
        <>
          <div className="inline hint"><span className="spin" /> Reading link…</div>
          <div className="skeleton" />
        </>
      )}
      {s.problem && !s.busy && !r && (
        <div className="adderr">
          <div className="inline bad" id="add-problem" role="alert"><Icon name="alert" size={16} />{s.problem}</div>
        </div>
      )}
      {s.error && !s.busy && (
        <div className="adderr">
          <div className="inline bad"><Icon name="alert" size={16} />{s.error}</div>
          {!r && !s.plainRefused && offers_plain_file(s.text) && (
            <button className="linkbtn" onClick={() => void model.retry_as_file().then((added) => added && close())}>Download as a plain file instead</button>
          )}
        </div>
      )}
      {r && !s.busy && (
        <motion.div initial={{ opacity: 0 }} animate={{ opacity: 1 }} transition={{ duration: 0.2 }}>
          {r.type === "file" && (
            <>
              <div className="preview">
                <div className="pbox"><Icon name={category_icon(r.category)} size={24} /></div>
                <div className="pinfo">
                  <div className="ptitle">{s.name}</div>
                  <div className="psub">
                    {format_size(r.size)} · {r.category} · {r.resumable ? "Resumable, multi-connection" : "Single connection (server has no resume)"}
                  </div>
                </div>
              </div>
              <label className="field"><span>Save as</span><input className="input" value={s.name} onChange={(e) => model.set_name(e.target.value)} /></label>
              <button className="linkbtn inline" onClick={model.toggle_checksum}>
                <Icon name="shield" size={14} />{s.showChecksum ? "Hide" : "Show"} checksum &amp; connections
              </button>
              {s.showChecksum && (
                <div className="sumrow">
                  <select className="select" value={s.checksum.algo} onChange={(e) => model.set_checksum({ ...s.checksum, algo: e.target.value })}>
                    {ALGOS.map(([v, l]) => <option key={v} value={v}>{l}</option>)}
                  </select>
                  <input className="input mono" placeholder="Expected hash (optional)" value={s.checksum.value}
                    onChange={(e) => model.set_checksum({ ...s.checksum, value: e.target.value })} />
                  <select className="select" value={s.connections ?? ""} onChange={(e) => model.set_connections(e.target.value ? Number(e.target.value) : null)}>
                    <option value="">Auto conns</option>
                    {CONNS.map((n) => <option key={n} value={n}>{count_of(n, "connection")}</option>)}
                  </select>
                </div>
              )}
            </>
          )}
          {r.type === "media" && (
            <>
              <div className="preview">
                <div className="thumb">{r.thumbnail && <img src={r.thumbnail} alt="" />}</div>
                <div className="pinfo">
                  <div className="ptitle two">{r.title}</div>
                  <div className="psub">
                    {[r.uploader, r.extractor, format_duration(r.duration), r.isPlaylist ? count_of(r.entries.length, "video") : ""].filter(Boolean).join(" · ")}
                  </div>
                </div>
              </div>
              {r.isPlaylist ? (
                <>
                  <div className="inline presets">
                    {PRESETS.map((p) => (
                      <button key={p.value} className={`btn sm${s.preset === p.value ? " primary" : ""}`} onClick={() => model.set_preset(p.value)}>{p.label}</button>
                    ))}
                  </div>
                  <Checklist label="Choose what to download" items={r.entries} keyOf={(_, i) => i} chosen={(_, i) => s.selection.has(i)}
                    toggle={(_, i) => model.toggle(i)}
                    row={(e) => <><span className="cname">{e.title}</span><span className="csize">{format_duration(e.duration)}</span></>} />
                </>
              ) : (
                <>
                  <Tabs id="addtabs" value={s.tab} options={[{ v: "video", label: "Video" }, { v: "audio", label: "Audio" }]} onChange={model.set_tab} />
                  {formats_for_tab(r.formats, s.tab).length ? (
                    <div className="formats">
                      {formats_for_tab(r.formats, s.tab).map((f, i) => {
                        const badge = format_badge(f.height);
                        const chosen = s.format !== null && s.format.id === f.id && s.format.label === f.label;
                        return (
                          <button key={`${f.id}-${i}`} className={`fmt${chosen ? " on" : ""}`} onClick={() => model.choose_format(f)}>
                            <div className="flabel">{f.label}{badge && <span className="badge">{badge}</span>}</div>
                            <div className="fdet">{format_details(f)}</div>
                            <div className="fdet">{f.size ? `${f.sizeIsEstimate ? "≈ " : ""}${format_size(f.size)}` : "size unknown"}</div>
                          </button>
                        );
                      })}
                    </div>
                  ) : <div className="hint">No {s.tab} formats found.</div>}
                  <label className="field"><span>File name</span><input className="input" value={s.name} onChange={(e) => model.set_name(e.target.value)} /></label>
                </>
              )}
            </>
          )}
          {r.type === "torrent" && (
            <>
              <div className="preview">
                <div className="pbox"><Icon name="magnet" size={24} /></div>
                <div className="pinfo">
                  <div className="ptitle">{r.name}</div>
                  <div className="psub">{count_of(r.files.length, "file")} · {format_size(r.total)} · <span className="mono">{r.infoHash.slice(0, 12)}…</span></div>
                </div>
              </div>
              <div className="inline">
                <button className="linkbtn" onClick={() => model.select_all_files(s.selection.size !== r.files.length)}>
                  {s.selection.size === r.files.length ? "Select none" : "Select all"}
                </button>
                <span className="hint">{format_size(r.files.filter((f) => s.selection.has(f.index)).reduce((a, f) => a + f.size, 0))} selected</span>
              </div>
              <Checklist label="Choose what to download" items={r.files} keyOf={(f) => f.index} chosen={(f) => s.selection.has(f.index)}
                toggle={(f) => model.toggle(f.index)}
                row={(f) => <><span className="cname" title={f.name}>{f.name}</span><span className="csize">{format_size(f.size)}</span></>} />
            </>
          )}
        </motion.div>
      )}
      {!r && !s.busy && !s.error && !s.problem && (
        <div className="hint addhint">
          Works with direct files (multi-connection), video pages from 1000+ sites with quality choice, playlists, and magnet links. Tip: links you copy are offered automatically.
        </div>
      )}
    </div>
  );
  const footer = (
    <>
      <button className="btn folderbtn" title={s.folder ?? settings?.downloadDir ?? ""} onClick={() => void pick_folder()}>
        <Icon name="folder" size={16} /><span className="ftext">{s.folder ?? "Default folder"}</span>
      </button>
      <div className="spacer" />
      <button className="btn" disabled={!ok} title="Starts when the scheduler window opens" onClick={() => void submit(true)}><Icon name="clock" size={16} />Later</button>
      <button className="btn primary" disabled={!ok} onClick={() => void submit(false)}><Icon name="down" size={16} />Download</button>
    </>
  );
  return <Modal open={open} onClose={close} title="Add download" icon="down" body={body} footer={footer} wide={r?.type === "media"} />;
});
