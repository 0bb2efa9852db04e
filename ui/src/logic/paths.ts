// Paths shown or sent by the page use the separator of the platform the program runs on.

export const PATH_SEPARATOR = "/";

export function join_path(dir: string, name: string): string {
  if (!dir) return name;
  return dir.endsWith(PATH_SEPARATOR) ? dir + name : dir + PATH_SEPARATOR + name;
}

export function base_name(path: string): string {
  const trimmed = path.endsWith(PATH_SEPARATOR) ? path.slice(0, -1) : path;
  return trimmed.slice(trimmed.lastIndexOf(PATH_SEPARATOR) + 1);
}
