// Where the text of a notice may wrap. A path breaks only after a "/" or a ".", never inside a
// name: "downloads.corrupt-1798154848545" may go to the next line after "downloads." but is
// not cut at its hyphen. Everything else wraps as text does.

// A piece of text: plain (wraps as usual) or the parts of a path, each kept whole.
export type TextPiece = { plain: string } | { path: string[] };

// The parts of a path, each ending at a "/" or a "." (the last one at the path's end).
export function path_parts(path: string): string[] {
  return path.match(/[^/.]*[/.]|[^/.]+$/g) ?? [path];
}

export function text_pieces(text: string): TextPiece[] {
  const pieces: TextPiece[] = [];
  for (const token of text.split(/(\s+)/)) {
    if (token === "") continue;
    const last = pieces[pieces.length - 1];
    if (token.includes("/")) pieces.push({ path: path_parts(token) });
    else if (last && "plain" in last) last.plain += token;
    else pieces.push({ plain: token });
  }
  return pieces;
}
