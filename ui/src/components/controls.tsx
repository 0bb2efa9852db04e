// Shared pieces of every view: modal frame, switch, check box, tabs, toast stack and menu.
import { AnimatePresence, motion } from "motion/react";
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { drop_toast, new_toast, push_toast, ttl_of, type ShownToast, type Toast } from "../logic/toasts";
import { menu_position } from "../logic/view";
import { Icon } from "./Icon";
import { SPRING } from "./motion";

export function Modal(props: {
  open: boolean; onClose: () => void; title: string; icon?: string; body: ReactNode; footer?: ReactNode; wide?: boolean;
}) {
  const { open, onClose } = props;
  const downOnScrim = useRef(false);
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, onClose]);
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
        >
          <motion.div
            className={`modal${props.wide ? " wide" : ""}`} role="dialog" aria-label={props.title}
            initial={{ opacity: 0, y: 18, scale: 0.97 }} animate={{ opacity: 1, y: 0, scale: 1 }}
            exit={{ opacity: 0, y: 10, scale: 0.98 }} transition={SPRING}
          >
            <div className="mhead">
              {props.icon && <Icon name={props.icon} />}
              <h2>{props.title}</h2>
              <div className="spacer" />
              <button className="icon-btn" aria-label="Close" onClick={onClose}><Icon name="close" size={16} /></button>
            </div>
            <div className="mbody">{props.body}</div>
            {props.footer && <div className="mfoot">{props.footer}</div>}
          </motion.div>
        </motion.div>
      )}
    </AnimatePresence>
  );
}

export function Switch({ on, onChange }: { on: boolean; onChange: (v: boolean) => void }) {
  return <button role="switch" aria-checked={on} className={`switch${on ? " on" : ""}`} onClick={() => onChange(!on)}><span /></button>;
}

export function CheckBox({ on }: { on: boolean }) {
  return <span className={`box${on ? " on" : ""}`}>{on && <Icon name="check" size={12} stroke={2.5} />}</span>;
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

export function ToastHost({ children }: { children: ReactNode }) {
  const [stack, setStack] = useState<ShownToast[]>([]);
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());
  const remove = useCallback((id: number) => {
    clearTimeout(timers.current.get(id));
    timers.current.delete(id);
    setStack((s) => drop_toast(s, id));
  }, []);
  const toast = useCallback<ToastFn>((t) => {
    const shown = new_toast(t);
    setStack((s) => push_toast(s, shown));
    timers.current.set(shown.id, setTimeout(() => remove(shown.id), ttl_of(t)));
  }, [remove]);
  useEffect(() => {
    const all = timers.current;
    return () => all.forEach((h) => clearTimeout(h));
  }, []);
  return (
    <ToastContext.Provider value={toast}>
      {children}
      <div className="toasts" aria-live="polite">
        <AnimatePresence initial={false}>
          {stack.map((t) => (
            <motion.div
              key={t.id} layout className={`toast${t.bad ? " bad" : ""}`} role="status"
              initial={{ opacity: 0, x: 40, scale: 0.96 }} animate={{ opacity: 1, x: 0, scale: 1 }}
              exit={{ opacity: 0, x: 40 }} transition={SPRING}
            >
              <div className="tbody">
                <div className="ttitle">{t.title}</div>
                {t.text && <div className="ttext" title={t.text}>{t.text}</div>}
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

export type MenuItem = "sep" | { label: string; icon: string; run: () => void; danger?: boolean };

export interface MenuControl {
  open: (x: number, y: number, items: MenuItem[]) => void;
  close: () => void;
  element: ReactNode;
}

// data-menu-keep marks elements whose mouse-down must not close the menu (the menu bar buttons).
export function useContextMenu(): MenuControl {
  const [menu, setMenu] = useState<{ x: number; y: number; items: MenuItem[]; key: number } | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setMenu(null), []);
  const open = useCallback((x: number, y: number, items: MenuItem[]) => {
    const p = menu_position(x, y, items.length, window.innerWidth, window.innerHeight);
    setMenu({ ...p, items, key: Date.now() + Math.random() });
  }, []);
  useEffect(() => {
    if (!menu) return;
    const down = (e: MouseEvent) => {
      const target = e.target as Element | null;
      if (ref.current?.contains(target)) return;
      if (target?.closest?.("[data-menu-keep]")) return;
      setMenu(null);
    };
    const blur = () => setMenu(null);
    window.addEventListener("mousedown", down, true);
    window.addEventListener("blur", blur);
    return () => {
      window.removeEventListener("mousedown", down, true);
      window.removeEventListener("blur", blur);
    };
  }, [menu]);
  const element = (
    <AnimatePresence>
      {menu && (
        <motion.div
          key={menu.key} ref={ref} className="menu" role="menu" style={{ left: menu.x, top: menu.y }}
          initial={{ opacity: 0, scale: 0.95, y: -4 }} animate={{ opacity: 1, scale: 1, y: 0 }}
          exit={{ opacity: 0, scale: 0.97 }} transition={{ duration: 0.12 }}
        >
          {menu.items.map((item, i) =>
            item === "sep" ? <hr key={i} /> : (
              <button key={i} role="menuitem" className={item.danger ? "danger" : undefined} onClick={() => { setMenu(null); item.run(); }}>
                <Icon name={item.icon} size={16} />
                <span>{item.label}</span>
              </button>
            ),
          )}
        </motion.div>
      )}
    </AnimatePresence>
  );
  return { open, close, element };
}
