// Which view a window shows, from the part of its address after "#".

export interface Route { view: string; id: string }

export function parse_route(hash: string): Route {
  const text = hash.startsWith("#") ? hash.slice(1) : hash;
  const q = text.indexOf("?");
  const view = q < 0 ? text : text.slice(0, q);
  const query = q < 0 ? "" : text.slice(q + 1);
  const id = new URLSearchParams(query).get("id") ?? "";
  return { view, id };
}

export const data_view_of = (route: Route): string => route.view || "main";
