// Opening the unpacked extension's folder for the user to load by hand. Where no file manager
// opens it, the reason and the folder's path are shown, with a button that copies the path.
import { useState, type ReactNode } from "react";
import type { Api } from "../api";
import { error_text } from "../logic/format";
import { Icon } from "./Icon";

export type ExtensionFolderApi = Pick<Api, "revealExtensionFolder" | "extensionFolder" | "clipboardWrite">;

interface Problem { error: string; path: string | null }

// `open` for the button; `problem` to show under it (nothing while the folder opened fine).
export function useExtensionFolder(api: ExtensionFolderApi): { open: () => Promise<void>; problem: ReactNode } {
  const [problem, setProblem] = useState<Problem | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  const open = async () => {
    setCopied(null);
    try {
      await api.revealExtensionFolder();
      setProblem(null);
    } catch (e) {
      const path = await api.extensionFolder().catch(() => null);
      setProblem({ error: error_text(e), path: typeof path === "string" && path ? path : null });
    }
  };
  const copy = (path: string) =>
    api.clipboardWrite(path).then(() => setCopied("Copied"), (e) => setCopied(error_text(e)));
  return {
    open,
    problem: problem && (
      <div className="folder-problem" role="alert">
        <div className="fp-error">{problem.error}</div>
        {problem.path && (
          <div className="fp-path">
            <span className="fp-text" title={problem.path}>{problem.path}</span>
            <button className="btn sm" onClick={() => void copy(problem.path!)}><Icon name="copy" size={14} />Copy path</button>
          </div>
        )}
        {copied && <div className="fp-copied" role="status">{copied}</div>}
      </div>
    ),
  };
}
