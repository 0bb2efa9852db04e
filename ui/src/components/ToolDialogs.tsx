// The batch, site grabber and checksum dialogs of the main window.
import { useEffect, useRef, useState } from "react";
import { CommandApi, type Api } from "../api";
import { count_of, error_text } from "../logic/format";
import {
  batch_hint, batch_request, batch_rows, batch_toast, can_scan, depth_label, grab_hint, toggle_in_order, verdict,
  type BatchMode,
} from "../logic/tools";
import { Checklist, Modal, Tabs, useToast } from "./controls";
import { Icon } from "./Icon";

type ToolApi = Pick<Api, "expandBatch" | "extractLinks" | "addMany" | "grabSite" | "verify">;

// Kept between openings of the batch dialog.
const batch_kept: { mode: BatchMode; scheduled: boolean } = { mode: "list", scheduled: false };

export function BatchDialog({ open, onClose, api = CommandApi }: { open: boolean; onClose: () => void; api?: ToolApi }) {
  const toast = useToast();
  const [mode, setModeState] = useState<BatchMode>(batch_kept.mode);
  const [text, setText] = useState("");
  const [links, setLinks] = useState<string[]>([]);
  const [error, setError] = useState("");
  const [scheduled, setScheduledState] = useState(batch_kept.scheduled);
  const adding = useRef(false);
  const setMode = (m: BatchMode) => { batch_kept.mode = m; setModeState(m); };
  const setScheduled = (v: boolean) => { batch_kept.scheduled = v; setScheduledState(v); };

  useEffect(() => {
    if (!open) return;
    setText("");
    setLinks([]);
    setError("");
  }, [open]);

  useEffect(() => {
    if (!open) return;
    let live = true;
    const t = setTimeout(() => {
      const req = batch_request(mode, text);
      if (!req) {
        setLinks([]);
        setError("");
        return;
      }
      const call = req.command === "expand" ? api.expandBatch(req.arg) : api.extractLinks(req.arg);
      call.then((l) => {
        if (!live) return;
        setLinks(l);
        setError("");
      }, (e) => {
        if (!live) return;
        setLinks([]);
        setError(error_text(e));
      });
    }, 250);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [open, mode, text, api]);

  const add = async () => {
    if (!links.length || adding.current) return;
    adding.current = true;
    try {
      const r = await api.addMany(links.map((url) => ({ url, queue: scheduled ? "scheduled" : null })));
      toast(batch_toast(r));
      onClose();
    } catch {
      // the dialog stays open
    } finally {
      adding.current = false;
    }
  };

  const { shown, more } = batch_rows(links);
  const body = (
    <div>
      <Tabs id="batchtabs" value={mode} onChange={setMode} options={[{ v: "list", label: "Paste links" }, { v: "pattern", label: "Numbered pattern" }]} />
      <textarea
        className="input" rows={mode === "list" ? 8 : 2} spellCheck={false} aria-label={mode === "list" ? "Links" : "Pattern"} value={text}
        onChange={(e) => setText(e.target.value)}
        placeholder={mode === "list"
          ? "Paste any text: every http(s) and magnet link in it is picked up."
          : "https://example.com/photos/img[001-120].jpg   ·   [a-z] letters   ·   [0-100:10] step"}
      />
      <div className={`hint${error ? " bad" : ""}`} style={{ margin: "6px 0", whiteSpace: "pre" }}>{batch_hint(error, links.length)}</div>
      {links.length > 0 && (
        <div className="batchlist mono" aria-label="Links found">
          {shown.map((l, i) => <div key={i}>{l}</div>)}
          {more > 0 && <div>…and {more} more</div>}
        </div>
      )}
    </div>
  );
  const footer = (
    <>
      <label className="pv-check"><input type="checkbox" checked={scheduled} onChange={(e) => setScheduled(e.target.checked)} /> Add to scheduled queue</label>
      <div className="spacer" />
      <button className="btn primary" disabled={!links.length} onClick={() => void add()}>
        <Icon name="down" size={16} />Add {links.length || ""}
      </button>
    </>
  );
  return <Modal open={open} onClose={onClose} title="Batch download" icon="list" body={body} footer={footer} focus="textarea" />;
}

interface Grabbed { url: string; name: string; ext: string; foundOn: string }
// Kept between openings of the grabber.
const grab_kept = { url: "", types: "", depth: 0, sameSite: true };

export function SiteGrabberDialog({ open, onClose, api = CommandApi }: { open: boolean; onClose: () => void; api?: ToolApi }) {
  const toast = useToast();
  const [url, setUrl] = useState(grab_kept.url);
  const [types, setTypes] = useState(grab_kept.types);
  const [depth, setDepth] = useState(grab_kept.depth);
  const [sameSite, setSameSite] = useState(grab_kept.sameSite);
  const [busy, setBusy] = useState(false);
  const [results, setResults] = useState<Grabbed[] | null>(null);
  const [sel, setSel] = useState<string[]>([]);
  const [error, setError] = useState("");
  // The address the results came from: the files are added with it as their page, whatever the
  // address field holds by then.
  const [scanned, setScanned] = useState("");
  const adding = useRef(false);
  // One scan at a time; a scan still running from an earlier opening answers into nothing.
  const scanning = useRef(false);
  const opening = useRef(0);
  Object.assign(grab_kept, { url, types, depth, sameSite });

  useEffect(() => {
    if (!open) return;
    opening.current += 1;
    scanning.current = false;
    setBusy(false);
    setResults(null);
    setSel([]);
    setError("");
  }, [open]);

  const scan = async () => {
    if (scanning.current) return;
    scanning.current = true;
    const mine = opening.current;
    const address = url.trim();
    setBusy(true);
    setError("");
    setResults(null);
    try {
      const r = await api.grabSite(address, depth, sameSite, types);
      if (opening.current !== mine) return;
      setScanned(address);
      setResults(r);
      setSel(r.map((f) => f.url));
    } catch (e) {
      if (opening.current === mine) setError(error_text(e));
    } finally {
      if (opening.current === mine) {
        scanning.current = false;
        setBusy(false);
      }
    }
  };
  const add = async () => {
    if (!sel.length || adding.current) return;
    adding.current = true;
    try {
      const r = await api.addMany(sel.map((u) => ({ url: u, pageUrl: scanned })));
      toast({ title: `${count_of(r.added, "file")} added from the site` });
      onClose();
    } catch {
      // the dialog stays open
    } finally {
      adding.current = false;
    }
  };

  const body = (
    <div>
      <div className="urlbox inline">
        <input className="input" aria-label="Page address" placeholder="https://example.com/downloads/" spellCheck={false} value={url}
          onChange={(e) => setUrl(e.target.value)} onKeyDown={(e) => { if (e.key === "Enter") void scan(); }} />
        <button className="btn primary" disabled={busy || !can_scan(url)} onClick={() => void scan()}>
          {busy ? <span className="spin" /> : <Icon name="search" size={16} />}Scan
        </button>
      </div>
      <div className="inline" style={{ margin: "10px 0" }}>
        <input className="input" aria-label="File types" style={{ flex: "1 1 240px", minWidth: 240, height: 32 }} placeholder="File types, e.g. zip pdf mp4 (blank = all)"
          value={types} onChange={(e) => setTypes(e.target.value)} />
        <label className="inline hint">Depth
          <select className="select" value={depth} onChange={(e) => setDepth(Number(e.target.value))}>
            {[0, 1, 2, 3].map((d) => <option key={d} value={d}>{depth_label(d)}</option>)}
          </select>
        </label>
        <label className="pv-check"><input type="checkbox" checked={sameSite} onChange={(e) => setSameSite(e.target.checked)} /> Same site only</label>
      </div>
      {error && <div className="pop-err" role="alert">{error}</div>}
      {results && (results.length === 0 ? <div className="hint">No matching files found on this page.</div> : (
        <Checklist label="Files found" items={results} keyOf={(f) => f.url} chosen={(f) => sel.includes(f.url)}
          toggle={(f) => setSel((s) => toggle_in_order(s, f.url))}
          row={(f) => <><Icon name="file" size={16} /><span className="cname" title={f.url}>{f.name}</span><span className="csize">{f.ext.toUpperCase()}</span></>} />
      ))}
    </div>
  );
  const footer = (
    <>
      <span className="hint">{grab_hint(sel.length, results ? results.length : null)}</span>
      <div className="spacer" />
      <button className="btn primary" disabled={!sel.length} onClick={() => void add()}><Icon name="down" size={16} />Download selected</button>
    </>
  );
  return <Modal open={open} onClose={onClose} title="Site grabber" icon="globe" wide body={body} footer={footer} />;
}

const ALGOS = [["sha256", "SHA-256"], ["sha1", "SHA-1"], ["md5", "MD5"], ["sha512", "SHA-512"]] as const;
let algo_kept = "sha256";

export function VerifyChecksumDialog({ id, onClose, api = CommandApi }: { id: string | null; onClose: () => void; api?: ToolApi }) {
  const [algo, setAlgoState] = useState(algo_kept);
  const [expected, setExpected] = useState("");
  const [result, setResult] = useState<{ actual: string; ok: boolean | null } | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const setAlgo = (a: string) => { algo_kept = a; setAlgoState(a); };
  // Each file shown (each opening) has its own number: a calculation still running for an
  // earlier one must not write its digest or verdict into this one.
  const shown = useRef(0);
  useEffect(() => {
    shown.current += 1;
    setExpected("");
    setResult(null);
    setError("");
    setBusy(false);
  }, [id]);
  const calc = async () => {
    if (!id) return;
    const mine = shown.current;
    setBusy(true);
    setError("");
    try {
      const r = await api.verify(id, algo, expected === "" ? null : expected);
      if (shown.current === mine) setResult(r);
    } catch (e) {
      if (shown.current === mine) setError(error_text(e));
    } finally {
      if (shown.current === mine) setBusy(false);
    }
  };
  const v = verdict(result?.ok);
  const body = (
    <div>
      <label className="field"><span>Algorithm</span>
        <select className="select" value={algo} onChange={(e) => setAlgo(e.target.value)}>
          {ALGOS.map(([k, l]) => <option key={k} value={k}>{l}</option>)}
        </select>
      </label>
      <label className="field"><span>Expected value (optional, from the website)</span>
        <input className="input mono" spellCheck={false} value={expected} onChange={(e) => setExpected(e.target.value)} />
      </label>
      {error && <div className="pop-err" role="alert">{error}</div>}
      {result && (
        <div>
          <div className="mono sel-text digest">{result.actual}</div>
          {v && <div className={v.good ? "okline" : "bad"} role="status">{v.text}</div>}
        </div>
      )}
    </div>
  );
  const footer = (
    <>
      <div className="spacer" />
      <button className="btn primary" disabled={busy} onClick={() => void calc()}>
        {busy ? <span className="spin" /> : <Icon name="check" size={16} />}Calculate
      </button>
    </>
  );
  return <Modal open={id !== null} onClose={onClose} title="Verify checksum" icon="shield" body={body} footer={footer} />;
}
