// Shared pieces of every view: modal frame, switch, check box, tabs, toast stack and menu.
import { AnimatePresence, motion } from "motion/react";
import React, { Fragment, createContext, useCallback, useContext, useEffect, useId, useRef, useState, type ReactNode } from "react";
import { drop_toast, new_toast, push_toast, stays, ttl_of, withdraw_offers, type ShownToast, type Toast } from "../logic/toasts";
import { is_fraction_in_whole, left_number, typed_number, whole_number_sentence } from "../logic/settings";
import { text_pieces } from "../logic/text_breaks";
import { menu_position } from "../logic/view";
import { Icon } from "./Icon";
import { SPRING } from "./motion";

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export const focusables = (root: Element): HTMLElement[] =>
  [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((e) => !e.closest("[inert]") && !e.closest(".dim"));

// Tab and Shift+Tab stay inside root; gives true when it moved the focus.
export function trap_tab(root: Element, e: { key: string; shiftKey: boolean; preventDefault: () => void }): boolean {
  if (e.key !== "Tab") return false;
  const list = focusables(root);
  if (!list.length) return false;
  const first = list[0];
  const last = list[list.length - 1];
  const at = document.activeElement;
  if (e.shiftKey && (at === first || !root.contains(at))) {
    e.preventDefault();
    last.focus();
    return true;
  }
  if (!e.shiftKey && (at === last || !root.contains(at))) {
    e.preventDefault();
    first.focus();
    return true;
  }
  return false;
}

export function Modal(props: {
  open: boolean; onClose: () => void; title: string; icon?: string; body: ReactNode; footer?: ReactNode; wide?: boolean;
  // The element (a selector within the dialog) that takes the focus on opening; else the first
  // control.
  focus?: string;
}) {
  const { open, onClose, focus } = props;
  const downOnScrim = useRef(false);
  const box = useRef<HTMLDivElement>(null);
  // The focus goes into the dialog when it opens and back where it was when it closes.
  useEffect(() => {
    if (!open) return;
    const before = document.activeElement as HTMLElement | null;
    const t = setTimeout(() => {
      const el = box.current;
      if (!el || el.contains(document.activeElement)) return;
      const wanted = focus ? el.querySelector<HTMLElement>(focus) : null;
      (wanted ?? focusables(el).find((f) => !f.classList.contains("mclose")) ?? el).focus();
    }, 30);
    return () => {
      clearTimeout(t);
      if (before && before.isConnected && before !== document.body) before.focus();
    };
  }, [open, focus]);
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      // A menu open above the dialog takes Escape first.
      if (e.key === "Escape" && !document.querySelector(".menu")) onClose();
      else if (box.current) trap_tab(box.current, e);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, onClose]);
  // The backdrop and the dialog are layers of their own, so that the toasts can stand between
  // them: over the dimmed page, never over the dialog's controls.
  return (
    <AnimatePresence>
      {open && (
        <motion.div
          className="scrim" key="scrim" initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }}
          transition={{ duration: 0.18 }}
          // Only a press that starts on the scrim closes: a drag out of the dialog does not.
          onMouseDown={(e) => {
            downOnScrim.current = e.target === e.currentTarget;
            if (downOnScrim.current) onClose();
          }}
        />
      )}
      {open && (
        <motion.div className="mlayer" key="layer">
          <motion.div
            ref={box} tabIndex={-1}
            className={`modal${props.wide ? " wide" : ""}`} role="dialog" aria-modal="true" aria-label={props.title}
            initial={{ opacity: 0, y: 18, scale: 0.97 }} animate={{ opacity: 1, y: 0, scale: 1 }}
            exit={{ opacity: 0, y: 10, scale: 0.98 }} transition={SPRING}
          >
            <div className="mhead">
              {props.icon && <Icon name={props.icon} />}
              <h2>{props.title}</h2>
              <div className="spacer" />
              <button className="icon-btn mclose" aria-label="Close" onClick={onClose}><Icon name="close" size={16} /></button>
            </div>
            <div className="mbody">{props.body}</div>
            {props.footer && <div className="mfoot">{props.footer}</div>}
          </motion.div>
        </motion.div>
      )}
    </AnimatePresence>
  );
}

export function Switch({ on, onChange, label }: { on: boolean; onChange: (v: boolean) => void; label?: string }) {
  return <button role="switch" aria-checked={on} aria-label={label} className={`switch${on ? " on" : ""}`} onClick={() => onChange(!on)}><span /></button>;
}

export function SegmentedChoice<T extends string | number>(props: {
  value: T | null; options: { v: T; label: string }[]; onChange: (v: T) => void; id: string; label?: string;
}) {
  return (
    <div className="segchoice" role="radiogroup" aria-label={props.label}>
      {props.options.map((o) => {
        const on = o.v === props.value;
        return (
          <button key={String(o.v)} role="radio" aria-checked={on} className={on ? "on" : undefined} onClick={() => props.onChange(o.v)}>
            {on && <motion.span className="segbg" layoutId={`segbg-${props.id}`} transition={SPRING} />}
            <span className="tlabel">{o.label}</span>
          </button>
        );
      })}
    </div>
  );
}

// Where number fields say that they hold what cannot be saved (by label; null when it can).
export const FieldProblems = createContext<(label: string, problem: string | null) => void>(() => undefined);

// A number field; a whole-number one (the default) refuses a fraction: it keeps the typed text,
// says so beside it and tells FieldProblems, until the text is a whole number again.
export function NumberField(props: {
  value: number; onChange: (v: number) => void; min?: number; max?: number; unit?: string; width?: number; label: string;
  whole?: boolean;
}) {
  const { min = 0, max, whole = true, label } = props;
  const [typed, setTyped] = useState<string | null>(null);
  const report = useContext(FieldProblems);
  const fraction = typed !== null && is_fraction_in_whole(typed, { whole });
  useEffect(() => report(label, fraction ? whole_number_sentence(label) : null), [report, label, fraction]);
  useEffect(() => () => report(label, null), [report, label]);
  const note = useId();
  return (
    <span className="num">
      <input
        className="input" type="number" aria-label={label} style={{ width: props.width ?? 76 }}
        value={typed ?? String(props.value)} min={min} max={max}
        aria-invalid={fraction || undefined} aria-describedby={fraction ? note : undefined}
        onChange={(e) => {
          setTyped(e.target.value);
          const v = typed_number(e.target.value, { min, max, whole });
          if (v !== null) props.onChange(v);
        }}
        onBlur={() => {
          if (fraction) return;
          if (typed !== null) {
            const fallback = left_number(typed, { min, max });
            if (fallback !== null) props.onChange(fallback);
          }
          setTyped(null);
        }}
      />
      {props.unit && <span className="unit">{props.unit}</span>}
      {fraction && <span className="num-note" id={note} role="alert">Whole numbers only</span>}
    </span>
  );
}

export function SettingsGroup({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="sgroup" aria-label={title}>
      <h4>{title}</h4>
      <div className="sbody">{children}</div>
    </section>
  );
}

export function SettingsRow(props: { title: string; description?: ReactNode; children?: ReactNode; className?: string }) {
  return (
    <div className={`setrow${props.className ? ` ${props.className}` : ""}`}>
      <div style={{ flex: 1, minWidth: 0 }}>
        <div className="stitle">{props.title}</div>
        {props.description !== undefined && props.description !== "" && <div className="sdesc">{props.description}</div>}
      </div>
      {props.children}
    </div>
  );
}

export function CheckBox({ on }: { on: boolean }) {
  return <span className={`box${on ? " on" : ""}`}>{on && <Icon name="check" size={12} stroke={2.5} />}</span>;
}

// A list of rows to tick, drawn as a listbox: one tab stop (the row last moved to), arrows,
// Home and End move between rows, Space (or Enter) ticks the row, a click ticks it too.
export function Checklist<T>(props: {
  label: string; items: T[]; keyOf: (t: T, i: number) => string | number; chosen: (t: T, i: number) => boolean;
  toggle: (t: T, i: number) => void; row: (t: T, i: number) => ReactNode;
}) {
  const [current, setCurrent] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const at = Math.min(current, Math.max(0, props.items.length - 1));
  const move = (to: number) => {
    const i = Math.max(0, Math.min(props.items.length - 1, to));
    setCurrent(i);
    box.current?.querySelectorAll<HTMLElement>(":scope > [role=option]")[i]?.focus();
  };
  return (
    <div className="checklist" role="listbox" aria-multiselectable="true" aria-label={props.label} ref={box}>
      {props.items.map((t, i) => (
        <div key={props.keyOf(t, i)} className="check" role="option" aria-selected={props.chosen(t, i)} tabIndex={i === at ? 0 : -1}
          onFocus={() => setCurrent(i)}
          onClick={() => props.toggle(t, i)}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown") move(i + 1);
            else if (e.key === "ArrowUp") move(i - 1);
            else if (e.key === "Home") move(0);
            else if (e.key === "End") move(props.items.length - 1);
            else if (e.key === " " || e.key === "Enter") props.toggle(t, i);
            else return;
            e.preventDefault();
          }}>
          <CheckBox on={props.chosen(t, i)} />
          {props.row(t, i)}
        </div>
      ))}
    </div>
  );
}

export function Tabs<T extends string>(props: { value: T; options: { v: T; label: string }[]; onChange: (v: T) => void; id: string }) {
  return (
    <div className="tabs" role="tablist">
      {props.options.map((o) => (
        <button key={o.v} role="tab" aria-selected={o.v === props.value} className={`tab${o.v === props.value ? " on" : ""}`} onClick={() => props.onChange(o.v)}>
          {o.v === props.value && <motion.span className="tbg" layoutId={`tbg-${props.id}`} transition={SPRING} />}
          <span className="tlabel">{o.label}</span>
        </button>
      ))}
    </div>
  );
}

type ToastFn = (t: Toast) => void;
const ToastContext = createContext<ToastFn>(() => undefined);
export const useToast = (): ToastFn => useContext(ToastContext);
// Withdraws the toasts whose offered link `taken` says is now in the list.
type WithdrawFn = (taken: (link: string) => boolean) => void;
const WithdrawContext = createContext<WithdrawFn>(() => undefined);
export const useWithdrawOffers = (): WithdrawFn => useContext(WithdrawContext);

// A whole text that wraps where it reads well: paths only after their "/" and "." (text_breaks).
function WrappedText({ text }: { text: string }) {
  return (
    <>
      {text_pieces(text).map((p, i) =>
        "plain" in p ? p.plain : (
          <span key={i} className="path">
            {p.path.map((part, j) => <Fragment key={j}>{j > 0 && <wbr />}<span className="keep">{part}</span></Fragment>)}
          </span>
        ))}
    </>
  );
}

// The toasts at the foot of the window take room instead of covering what is there: the height
// from their top to the window's bottom is --toasts-band on the page's root, which the main view
// keeps free (its rows' buttons would stand under them). Toasts moved to the top over a dialog
// take none.
function useToastBand() {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const root = document.documentElement;
    let last = -1;
    const measure = () => {
      const r = el.getBoundingClientRect();
      const h = r.height > 0 && r.bottom > window.innerHeight / 2 ? Math.ceil(window.innerHeight - r.top + 8) : 0;
      if (h === last) return;
      last = h;
      root.style.setProperty("--toasts-band", `${h}px`);
    };
    measure();
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    ro?.observe(el);
    window.addEventListener("resize", measure);
    return () => {
      ro?.disconnect();
      window.removeEventListener("resize", measure);
      root.style.removeProperty("--toasts-band");
    };
  }, []);
  return ref;
}

export function ToastHost({ children }: { children: ReactNode }) {
  const [stack, setStack] = useState<ShownToast[]>([]);
  const band = useToastBand();
  const stackRef = useRef(stack);
  stackRef.current = stack;
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());
  const remove = useCallback((id: number) => {
    clearTimeout(timers.current.get(id));
    timers.current.delete(id);
    setStack((s) => drop_toast(s, id));
  }, []);
  const withdraw = useCallback<WithdrawFn>((taken) => {
    const kept = new Set(withdraw_offers(stackRef.current, taken));
    for (const t of stackRef.current) if (!kept.has(t)) remove(t.id);
  }, [remove]);
  const toast = useCallback<ToastFn>((t) => {
    const shown = new_toast(t);
    setStack((s) => push_toast(s, shown));
    if (!stays(t)) timers.current.set(shown.id, setTimeout(() => remove(shown.id), ttl_of(t)));
  }, [remove]);
  useEffect(() => {
    const all = timers.current;
    return () => all.forEach((h) => clearTimeout(h));
  }, []);
  return (
    <ToastContext.Provider value={toast}>
      <WithdrawContext.Provider value={withdraw}>{children}</WithdrawContext.Provider>
      <div className="toasts" aria-live="polite" ref={band}>
        <AnimatePresence initial={false}>
          {stack.map((t) => (
            <motion.div
              key={t.id} layout className={`toast${t.bad ? " bad" : ""}${t.whole ? " whole" : ""}${t.offer !== undefined ? " offer" : ""}`} role="status"
              initial={{ opacity: 0, x: 40, scale: 0.96 }} animate={{ opacity: 1, x: 0, scale: 1 }}
              exit={{ opacity: 0, x: 40 }} transition={SPRING}
            >
              <div className="tbody">
                <div className="ttitle">{t.title}</div>
                {t.text && <div className="ttext" title={t.text}>{t.whole ? <WrappedText text={t.text} /> : t.text}</div>}
              </div>
              {t.action && (
                <button className="tact" onClick={() => { t.action!.run(); remove(t.id); }}>{t.action.label}</button>
              )}
              <button className="tclose" aria-label="Close" onClick={() => remove(t.id)}><Icon name="close" size={14} /></button>
            </motion.div>
          ))}
        </AnimatePresence>
      </div>
    </ToastContext.Provider>
  );
}

// A disabled item is shown greyed and cannot be chosen (nothing it would act on).
export type MenuItem = "sep" | { label: string; icon: string; run: () => void; danger?: boolean; disabled?: boolean };

// sideways: the menu is one of a menu bar's, and Left and Right go to its neighbours.
export interface MenuOptions { sideways?: (step: -1 | 1) => void }

export interface MenuControl {
  open: (x: number, y: number, items: MenuItem[], options?: MenuOptions) => void;
  close: () => void;
  element: ReactNode;
  is_open: boolean;
}

// data-menu-keep marks elements whose mouse-down must not close the menu (the menu bar buttons).
export function useContextMenu(): MenuControl {
  const [menu, setMenu] = useState<{ x: number; y: number; items: MenuItem[]; key: number; options: MenuOptions } | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  // The menu takes the focus when it opens and gives it back when it closes; a menu that takes the
  // place of another gives it back to where the first came from.
  const opener = useRef<HTMLElement | null>(null);
  const close = useCallback(() => {
    opener.current = null;
    setMenu(null);
  }, []);
  const open = useCallback((x: number, y: number, items: MenuItem[], options: MenuOptions = {}) => {
    const p = menu_position(x, y, items.length, window.innerWidth, window.innerHeight);
    setMenu({ ...p, items, options, key: Date.now() + Math.random() });
  }, []);
  useEffect(() => {
    if (!menu) return;
    const active = document.activeElement as HTMLElement | null;
    if (opener.current === null && !active?.closest?.("[role=menu]")) opener.current = active;
    const t = setTimeout(() => ref.current?.querySelector<HTMLElement>("[role=menuitem]:not([disabled])")?.focus(), 0);
    return () => clearTimeout(t);
  }, [menu]);
  const restore = useCallback(() => {
    const el = opener.current;
    opener.current = null;
    if (el && el.isConnected && el !== document.body) el.focus();
  }, []);
  const onKeyDown = (e: React.KeyboardEvent) => {
    const items = [...(ref.current?.querySelectorAll<HTMLElement>("[role=menuitem]:not([disabled])") ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    const go = (i: number) => items[(i + items.length) % items.length]?.focus();
    if (e.key === "ArrowDown") go(at + 1);
    else if (e.key === "ArrowUp") go(at < 0 ? -1 : at - 1);
    else if (e.key === "Home") go(0);
    else if (e.key === "End") go(-1);
    else if ((e.key === "ArrowLeft" || e.key === "ArrowRight") && menu?.options.sideways) menu.options.sideways(e.key === "ArrowLeft" ? -1 : 1);
    else if (e.key === "Escape" || e.key === "Tab") {
      setMenu(null);
      restore();
    } else return;
    e.preventDefault();
    e.stopPropagation();
  };
  useEffect(() => {
    if (!menu) return;
    const down = (e: MouseEvent) => {
      const target = e.target as Element | null;
      if (ref.current?.contains(target)) return;
      if (target?.closest?.("[data-menu-keep]")) return;
      close();
    };
    const blur = () => close();
    window.addEventListener("mousedown", down, true);
    window.addEventListener("blur", blur);
    return () => {
      window.removeEventListener("mousedown", down, true);
      window.removeEventListener("blur", blur);
    };
  }, [menu, close]);
  const element = (
    <AnimatePresence>
      {menu && (
        <motion.div
          key={menu.key} ref={ref} className="menu" role="menu" style={{ left: menu.x, top: menu.y }} onKeyDown={onKeyDown}
          initial={{ opacity: 0, scale: 0.95, y: -4 }} animate={{ opacity: 1, scale: 1, y: 0 }}
          exit={{ opacity: 0, scale: 0.97 }} transition={{ duration: 0.12 }}
        >
          {menu.items.map((item, i) =>
            item === "sep" ? <hr key={i} /> : (
              <button key={i} role="menuitem" tabIndex={-1} className={item.danger ? "danger" : undefined} disabled={item.disabled}
                onClick={() => { setMenu(null); restore(); item.run(); }}>
                <Icon name={item.icon} size={16} />
                <span>{item.label}</span>
              </button>
            ),
          )}
        </motion.div>
      )}
    </AnimatePresence>
  );
  return { open, close, element, is_open: menu !== null };
}
