// Guards installed in every window: no built-in menu outside text fields, no reload keys.

export function context_menu_allowed(target: EventTarget | null): boolean {
  const el = target as Element | null;
  return el?.tagName === "INPUT" || el?.tagName === "TEXTAREA";
}

export function is_reload_key(e: { key: string; ctrlKey: boolean }): boolean {
  return e.key === "F5" || (e.ctrlKey && (e.key === "r" || e.key === "R"));
}

export function install_guards(target: Window = window): void {
  target.addEventListener("contextmenu", (e) => {
    if (!context_menu_allowed(e.target)) e.preventDefault();
  });
  target.addEventListener("keydown", (e) => {
    if (is_reload_key(e)) e.preventDefault();
  });
}
