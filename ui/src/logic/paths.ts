// Paths shown or sent by the page use the separator of the platform the program runs on.

let separator = "/";

// app_info names the platform; anything but "windows" uses "/".
export function set_platform(platform: string | null | undefined): void {
  separator = platform === "windows" ? "\\" : "/";
}

export const path_separator = (): string => separator;

export function join_path(dir: string, name: string): string {
  if (!dir) return name;
  return dir.endsWith(separator) ? dir + name : dir + separator + name;
}

export function base_name(path: string): string {
  const i = path.lastIndexOf(separator);
  return i < 0 ? path : path.slice(i + 1);
}
