// When drawing fails, the whole view becomes a fixed panel that offers a reload.
import { Component, type ReactNode } from "react";

export class WindowErrorBoundary extends Component<{ children: ReactNode }, { error: unknown }> {
  state: { error: unknown } = { error: null };

  static getDerivedStateFromError(error: unknown) {
    return { error };
  }

  render() {
    if (this.state.error === null) return this.props.children;
    const e = this.state.error;
    const message = e instanceof Error ? e.message : String(e);
    return (
      <div className="crash" style={{ padding: 40, fontFamily: "Segoe UI, sans-serif", color: "#0e1422", background: "#ffffff", height: "100%" }}>
        <h2>Something went wrong in the window</h2>
        <p style={{ color: "#5b6578" }}>Your downloads keep running. Reload the window to continue.</p>
        <pre style={{ whiteSpace: "pre-wrap", fontSize: 12 }}>{message}</pre>
        <button
          style={{ padding: "8px 16px", borderRadius: 8, border: "none", background: "#22b8d8", color: "#fff", cursor: "pointer" }}
          onClick={() => window.location.reload()}
        >Reload window</button>
      </div>
    );
  }
}
