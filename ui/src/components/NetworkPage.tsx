// The settings dialog's Network page: proxy, connections per server, download limit, site
// logins and the user agent. Like every page it changes only the dialog's copy.
import { useCallback, useContext, useState } from "react";
import {
  add_login, add_server, can_add_login, clean_host, effective_proxy_mode, PROXY_TEXT, remove_login, remove_server,
  server_add_problem, server_limits, site_logins, torrent_proxy_note,
} from "../logic/settings";
import type { Settings } from "../types";
import { FieldProblems, NumberField, SegmentedChoice, SettingsGroup, SettingsRow, Switch } from "./controls";

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown, d: number): number => (typeof v === "number" ? v : d);

export function NetworkPage({ s, setCopy }: { s: Settings; setCopy: (f: (c: Settings) => Settings) => void }) {
  const set = (change: Partial<Settings>) => setCopy((c) => ({ ...c, ...change }));
  const [server, setServer] = useState("");
  const [count, setCount] = useState(2);
  // What the new server's connections field says of itself (a fraction); the dialog hears it too.
  const [countProblem, setCountProblem] = useState<string | null>(null);
  const to_dialog = useContext(FieldProblems);
  const report_count = useCallback((label: string, problem: string | null) => {
    setCountProblem(problem);
    to_dialog(label, problem);
  }, [to_dialog]);
  // Add was pressed with something it cannot add: the reason shows until the row can add.
  const [tried, setTried] = useState(false);
  const addProblem = tried ? server_add_problem(server, countProblem) : null;
  const [site, setSite] = useState("");
  const [user, setUser] = useState("");
  const [password, setPassword] = useState("");
  const mode = effective_proxy_mode(s);
  const torrentNote = torrent_proxy_note(s);
  const limits = server_limits(s);
  const logins = site_logins(s);
  const quota = s.quotaEnabled === true;
  return (
    <>
      <SettingsGroup title="Proxy">
        <SettingsRow title="Use a proxy" description={PROXY_TEXT[mode]}>
          <SegmentedChoice id="proxy" label="Use a proxy" value={mode} onChange={(v) => set({ proxyMode: v })}
            options={[{ v: "off", label: "Off" }, { v: "system", label: "System" }, { v: "manual", label: "Custom" }]} />
        </SettingsRow>
        {mode === "manual" && (
          <>
            <SettingsRow title="Server" description="http://host:port  or  socks5://host:port">
              <input className="input mono" aria-label="Proxy server" placeholder="http://127.0.0.1:8080" spellCheck={false}
                style={{ width: 240, height: 32 }} value={text(s.proxy)} onChange={(e) => set({ proxy: e.target.value.trim() })} />
            </SettingsRow>
            <SettingsRow title="Login" description="Only if your proxy asks for one">
              <span className="inline">
                <input className="input" aria-label="Proxy user" placeholder="User" style={{ width: 116, height: 32 }}
                  value={text(s.proxyUser)} onChange={(e) => set({ proxyUser: e.target.value })} />
                <input className="input" type="password" aria-label="Proxy password" placeholder="Password" style={{ width: 116, height: 32 }}
                  value={text(s.proxyPass)} onChange={(e) => set({ proxyPass: e.target.value })} />
              </span>
            </SettingsRow>
          </>
        )}
        {mode !== "off" && (
          <SettingsRow title="Don't use the proxy for" description="Site names or addresses, separated by spaces">
            <input className="input mono" aria-label="Proxy bypass" spellCheck={false} style={{ width: 240, height: 32 }}
              value={text(s.proxyBypass)} onChange={(e) => set({ proxyBypass: e.target.value })} />
          </SettingsRow>
        )}
        {torrentNote && <p className="hint">{torrentNote}</p>}
      </SettingsGroup>

      <SettingsGroup title="Connections per server">
        <p className="hint">Some servers block too many connections. Set a limit for them; busy servers are also detected automatically.</p>
        {Object.entries(limits).map(([host, n]) => (
          <SettingsRow key={host} title={host}>
            <NumberField label={`Connections for ${host}`} value={n} min={1} max={32}
              onChange={(v) => setCopy((c) => ({ ...c, serverLimits: { ...server_limits(c), [host]: v } }))} />
            <button className="btn sm" aria-label={`Remove ${host}`} onClick={() => setCopy((c) => remove_server(c, host))}>Remove</button>
          </SettingsRow>
        ))}
        <div className="addrow">
          <input className="input mono" aria-label="New server" placeholder="files.example.com" spellCheck={false}
            aria-invalid={addProblem !== null && addProblem !== countProblem ? true : undefined}
            aria-describedby={addProblem ? "new-server-problem" : undefined}
            value={server} onChange={(e) => setServer(e.target.value)} />
          <FieldProblems.Provider value={report_count}>
            <NumberField label="New server connections" value={count} min={1} max={32} onChange={setCount} />
          </FieldProblems.Provider>
          <button className="btn sm" disabled={clean_host(server) === ""} onClick={() => {
            if (server_add_problem(server, countProblem) !== null) {
              setTried(true);
              return;
            }
            setCopy((c) => add_server(c, server, count));
            setServer("");
            setTried(false);
          }}>Add</button>
        </div>
        {addProblem && <p className="hint bad" id="new-server-problem" role="alert">{addProblem}</p>}
      </SettingsGroup>

      <SettingsGroup title="Download limit">
        <SettingsRow title="Limit how much is downloaded" description="When reached, downloads pause and continue after the period">
          <Switch label="Limit how much is downloaded" on={quota} onChange={(v) => set({ quotaEnabled: v })} />
        </SettingsRow>
        <div className={quota ? undefined : "dim"} inert={!quota}>
          <SettingsRow title="No more than">
            <span className="inline">
              <NumberField label="Limit MB" value={num(s.quotaMb, 1)} min={1} max={10000000} unit="MB" width={96} onChange={(v) => set({ quotaMb: v })} />
              <span className="hint">every</span>
              <NumberField label="Hours" value={num(s.quotaHours, 1)} min={1} max={720} unit="hours" onChange={(v) => set({ quotaHours: v })} />
            </span>
          </SettingsRow>
        </div>
      </SettingsGroup>

      <SettingsGroup title="Site logins">
        <p className="hint">User name and password for sites that ask for an HTTP login. Stored only on this computer.</p>
        {logins.map((l, i) => (
          <SettingsRow key={`${i}-${l.site}`} title={l.site} description={`${l.user} · ••••••`}>
            <button className="btn sm" aria-label={`Remove login for ${l.site}`} onClick={() => setCopy((c) => remove_login(c, i))}>Remove</button>
          </SettingsRow>
        ))}
        <div className="addrow">
          <input className="input mono" aria-label="Login site" placeholder="intranet.example.org" spellCheck={false}
            value={site} onChange={(e) => setSite(e.target.value)} />
          <input className="input" aria-label="Login user" placeholder="User" style={{ width: 110 }} value={user} onChange={(e) => setUser(e.target.value)} />
          <input className="input" type="password" aria-label="Login password" placeholder="Password" style={{ width: 110 }}
            value={password} onChange={(e) => setPassword(e.target.value)} />
          <button className="btn sm" disabled={!can_add_login(site, user)} onClick={() => {
            setCopy((c) => add_login(c, site, user, password));
            setSite("");
            setUser("");
            setPassword("");
          }}>Add</button>
        </div>
      </SettingsGroup>

      <SettingsGroup title="Identity">
        <SettingsRow title="User-Agent for links you add" description="How the app identifies itself. Browser downloads keep the browser's own" />
        <input className="input mono" aria-label="User-Agent" spellCheck={false} style={{ marginBottom: 12 }}
          value={text(s.userAgent)} onChange={(e) => set({ userAgent: e.target.value })} />
      </SettingsGroup>
    </>
  );
}
