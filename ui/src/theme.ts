// Light or dark palette on the root element, following the system when asked.

const dark_query = () => window.matchMedia?.("(prefers-color-scheme: dark)");

export function apply_theme(theme: string | null | undefined): void {
  const dark = theme === "dark" || (theme === "system" && !!dark_query()?.matches);
  document.documentElement.setAttribute("data-theme", dark ? "dark" : "light");
}

// While the theme is "system", a change of the system's preference applies it again.
export function follow_system_theme(): () => void {
  const q = dark_query();
  if (!q) return () => undefined;
  const on = () => apply_theme("system");
  q.addEventListener("change", on);
  return () => q.removeEventListener("change", on);
}

// Popups and the widget read the settings once; a failure leaves the light palette.
export async function load_theme_once(get: () => Promise<{ theme: string }>): Promise<void> {
  try {
    apply_theme((await get()).theme);
  } catch {
    apply_theme("light");
  }
}
