// The body of the main window's list: rows, the empty state and the details pane.
import { AnimatePresence, motion } from "motion/react";
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent, type ReactNode } from "react";
import { display_name, is_finished } from "../logic/format";
import {
  window_slice, bar_state, connection_blocks, description_change, engine_cell, meta_items, row_buttons, row_height,
  row_progress, shows_connections_map, size_detail,
} from "../logic/rows";
import type { Download } from "../types";
import { category_icon, Icon } from "./Icon";
import { SPRING } from "./motion";

export interface RowHandlers {
  click: (id: string, e: MouseEvent) => void;
  double: (d: Download) => void;
  menu: (d: Download, x: number, y: number) => void;
  button: (d: Download, name: string) => void;
}

const BUTTON_ICONS: Record<string, string> = { open: "open", folder: "folder", stop: "pause", retry: "retry", resume: "play" };

function Thumb({ d }: { d: Download }) {
  const [failed, setFailed] = useState(false);
  return (
    <div className="ficon">
      {d.thumbnail
        ? !failed && <img src={d.thumbnail} alt="" onError={() => setFailed(true)} />
        : <Icon name={category_icon(d.category)} size={20} />}
    </div>
  );
}

const RowBody = memo(function RowBody({ d, h }: { d: Download; h: RowHandlers }) {
  const finished = is_finished(d.status);
  const bar = bar_state(d);
  const p = row_progress(d);
  const indeterminate = !d.total && bar === "active";
  return (
    <>
      <Thumb d={d} />
      <div className="rmain">
        <div className="rtitle" title={d.fileName}>{display_name(d)}</div>
        <div className="meta">
          {meta_items(d).map((m, i) => (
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
      <div className="ractions" onClick={(e) => e.stopPropagation()} onDoubleClick={(e) => e.stopPropagation()}>
        {row_buttons(d).map((b) => (
          <button key={b.name} className="icon-btn" title={b.label} aria-label={b.label} onClick={() => h.button(d, b.name)}>
            <Icon name={BUTTON_ICONS[b.name]} size={17} />
          </button>
        ))}
        <button className="icon-btn" title="More" aria-label="More" onClick={(e) => h.menu(d, e.clientX, e.clientY)}>
          <Icon name="more" size={17} />
        </button>
      </div>
    </>
  );
});

function rowProps(d: Download, selected: boolean, h: RowHandlers) {
  return {
    className: `row${selected ? " sel" : ""}`,
    "data-id": d.id,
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

export function DownloadList(props: {
  visible: Download[]; total: number; selected: Set<string>; handlers: RowHandlers; onEmptyClick: () => void;
  // Changes whenever a row's place or drawn height may change (not on live figures alone).
  layoutKey: unknown;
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
  const windowed = visible.length > WINDOW_FROM;
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const update = () => setView({ top: el.scrollTop, height: el.clientHeight });
    update();
    const ro = new ResizeObserver(update);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  if (!visible.length) {
    return (
      <div className="list" ref={scroller} onClick={props.onEmptyClick}>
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
        <div style={{ height: before }} />
        {visible.slice(start, end).map((d) => (
          <div key={d.id} {...rowProps(d, selected.has(d.id), handlers)}><RowBody d={d} h={handlers} /></div>
        ))}
        <div style={{ height: after }} />
      </>
    );
  } else {
    body = (
      <AnimatePresence initial={false}>
        {visible.map((d) => (
          <motion.div
            key={d.id} layout="position" {...rowProps(d, selected.has(d.id), handlers)}
            initial={{ opacity: 0, y: -8, scale: 0.98 }} animate={{ opacity: 1, y: 0, scale: 1 }}
            exit={{ opacity: 0, x: 30, height: 0, marginBottom: 0, paddingTop: 0, paddingBottom: 0 }}
            transition={SPRING}
          >
            <RowBody d={d} h={handlers} />
          </motion.div>
        ))}
      </AnimatePresence>
    );
  }
  return (
    <div className="list" ref={scroller} onClick={props.onEmptyClick}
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
                  {connection_blocks(d).map((b, i) => <div key={i} className="seg" style={{ left: `${b.left}%`, width: `${b.width}%` }} />)}
                </div>
              </>
            )}
            <div className="dgrid">
              <Cell label="File">{d.fileName}</Cell>
              <Cell label="Folder" span={2}>{d.dir}</Cell>
              <Cell label="Size">{size_detail(d.total)}</Cell>
              <Cell label="Address" span={3} mono>{d.pageUrl || d.url}</Cell>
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
