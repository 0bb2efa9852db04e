// The five-step welcome of a first run, and the dialog that offers a newer release.
import { AnimatePresence, motion } from "motion/react";
import { useEffect, useRef, useState } from "react";
import { CommandApi, type Api } from "../api";
import { open_dialog } from "../bridge";
import { error_text } from "../logic/format";
import { finish_onboarding, primary_label, shows_back_and_skip, STEPS } from "../logic/onboarding";
import type { UpdateInfo } from "../logic/settings";
import { apply_theme } from "../theme";
import type { Settings } from "../types";
import { Modal, trap_tab } from "./controls";
import { type ExtensionFolderApi, useExtensionFolder } from "./ExtensionFolder";
import { Icon } from "./Icon";

const EASE = [0.2, 0.8, 0.2, 1] as const;

const TILES = [
  { icon: "bolt", title: "Up to 32 connections", text: "Splits files and keeps every connection busy." },
  { icon: "video", title: "Pick video quality", text: "Paste a video link, choose 4K, 1080p or MP3." },
  { icon: "magnet", title: "Torrents & magnets", text: "Choose files, fast resume, no extra app." },
  { icon: "retry", title: "Never lose progress", text: "Resumes after crashes, sleep and reboots." },
];

const THEMES = [["light", "sun"], ["dark", "moon"], ["system", "layers"]] as const;

// A disc whose colour fades out towards its edge, drawn by the gradient itself: a blur filter's soft
// edge is lost where the page is drawn without a GPU, leaving a hard square. `solid` is the share
// of the radius at full colour.
export const soft_disc = (rgb: string, solid: number): string =>
  `radial-gradient(circle closest-side, rgba(${rgb}, 1) ${solid * 100}%, rgba(${rgb}, 0.45) ${(solid + 1) * 50}%, rgba(${rgb}, 0) 100%)`;

export function OnboardingView({ settings, onDone, api = CommandApi }: {
  settings: Settings; onDone: (s: Settings) => void; api?: Pick<Api, "setSettings"> & ExtensionFolderApi;
}) {
  const [step, setStep] = useState(0);
  const [copy, setCopy] = useState<Settings>(settings);
  const [finishing, setFinishing] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const folder = useExtensionFolder(api);

  const finish = async () => {
    if (finishing) return;
    setFinishing(true);
    onDone(await finish_onboarding(api, copy));
  };
  const next = () => (step === STEPS - 1 ? void finish() : setStep(step + 1));
  const change_folder = async () => {
    const r = await open_dialog({ directory: true, multiple: false, defaultPath: copy.downloadDir }).catch(() => null);
    if (typeof r === "string") setCopy((c) => ({ ...c, downloadDir: r }));
  };
  const choose_theme = (t: string) => {
    setCopy((c) => ({ ...c, theme: t }));
    apply_theme(t);
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (root.current) trap_tab(root.current, e);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  return (
    <motion.div ref={root} className="onb" role="dialog" aria-modal="true" aria-label="Welcome to Velloran"
      initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0, scale: 1.04 }} transition={{ duration: 0.5 }}>
      <div className="orb orb-a" style={{ width: 540, height: 540, left: -200, top: -180, backgroundImage: soft_disc("68, 198, 230", 0.4) }} />
      <div className="orb orb-b" style={{ width: 460, height: 460, right: -160, bottom: -160, backgroundImage: soft_disc("26, 166, 207", 0.3) }} />
      <div className="card">
        <AnimatePresence mode="wait">
          <motion.div key={step} initial={{ opacity: 0, x: 40, filter: "blur(6px)" }} animate={{ opacity: 1, x: 0, filter: "blur(0px)" }}
            exit={{ opacity: 0, x: -40, filter: "blur(6px)" }} transition={{ duration: 0.45, ease: EASE }}>
            {step === 0 && (
              <>
                <motion.img className="logo" src="/logo.png" alt="" initial={{ scale: 0.4, rotate: -20 }} animate={{ scale: 1, rotate: 0 }}
                  transition={{ type: "spring", stiffness: 180, damping: 14, delay: 0.15 }} />
                <motion.h1 initial={{ opacity: 0, y: 14 }} animate={{ opacity: 1, y: 0 }} transition={{ delay: 0.35 }}>Welcome to Velloran</motion.h1>
                <motion.p initial={{ opacity: 0, y: 14 }} animate={{ opacity: 1, y: 0 }} transition={{ delay: 0.5 }}>
                  The fast way to download files, videos and torrents. Let's set it up in under a minute.
                </motion.p>
              </>
            )}
            {step === 1 && (
              <>
                <h1>Everything in one place</h1>
                <p>Built on a native engine for speed, with nothing to configure.</p>
                <div className="tiles">
                  {TILES.map((t, i) => (
                    <motion.div key={t.title} className="tile" initial={{ opacity: 0, y: 16 }} animate={{ opacity: 1, y: 0 }} transition={{ delay: 0.1 + 0.08 * i }}>
                      <Icon name={t.icon} />
                      <b>{t.title}</b>
                      <span>{t.text}</span>
                    </motion.div>
                  ))}
                </div>
              </>
            )}
            {step === 2 && (
              <>
                <h1>Your setup</h1>
                <p>Where should downloads go, and how should it look?</p>
                <div className="onb-folder">
                  <Icon name="folder" />
                  <span className="onb-path" title={copy.downloadDir}>{copy.downloadDir}</span>
                  <button className="btn" onClick={() => void change_folder()}>Change</button>
                </div>
                <div className="themes" role="radiogroup" aria-label="Theme">
                  {THEMES.map(([t, icon]) => (
                    <button key={t} role="radio" aria-checked={copy.theme === t} className={`theme${copy.theme === t ? " on" : ""}`} onClick={() => choose_theme(t)}>
                      <Icon name={icon} size={22} />
                      <div>{t[0].toUpperCase() + t.slice(1)}</div>
                    </button>
                  ))}
                </div>
              </>
            )}
            {step === 3 && (
              <>
                <h1>Add it to your browser</h1>
                <p>Get a Download button on videos and let Velloran take over big file downloads.</p>
                <div className="steps">
                  <div className="step"><i>1</i><span>Click <b>Open extension folder</b> below.</span></div>
                  <div className="step"><i>2</i><span>In Chrome or Edge open <b>chrome://extensions</b> and switch on <b>Developer mode</b>.</span></div>
                  <div className="step"><i>3</i><span>Click <b>Load unpacked</b> and choose the <b>chrome</b> folder. Firefox users pick <b>firefox/manifest.json</b> in about:debugging.</span></div>
                </div>
                <button className="btn onb-ext" onClick={() => void folder.open()}><Icon name="puzzle" size={16} />Open extension folder</button>
                {folder.problem}
              </>
            )}
            {step === 4 && (
              <>
                <motion.div className="onb-badge" initial={{ scale: 0 }} animate={{ scale: 1 }} transition={{ type: "spring", stiffness: 200, damping: 12 }}>
                  <svg width={44} height={44} viewBox="0 0 24 24" fill="none" stroke="#0e1422" strokeWidth={2.2} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
                    <path d="M5 12.5l4.5 4.5L19 7" />
                  </svg>
                </motion.div>
                <h1>You're ready</h1>
                <p>Press <b>Ctrl+V</b> anywhere in the app to paste a link, or just copy one: we'll offer to download it.</p>
              </>
            )}
          </motion.div>
        </AnimatePresence>
        <div className="dots" aria-hidden="true">
          {Array.from({ length: STEPS }, (_, i) => <span key={i} className={i === step ? "on" : undefined} />)}
        </div>
        <div className="obtns">
          {shows_back_and_skip(step) && <button className="btn" onClick={() => setStep(step - 1)}>Back</button>}
          {shows_back_and_skip(step) && <button className="btn" onClick={() => void finish()}>Skip</button>}
          <motion.button className="btn primary onb-go" whileHover={{ scale: 1.03 }} whileTap={{ scale: 0.97 }} onClick={next} autoFocus>
            {primary_label(step)}
          </motion.button>
        </div>
      </div>
    </motion.div>
  );
}

export function UpdateDialog({ info, onClose, api = CommandApi }: {
  info: UpdateInfo | null; onClose: () => void; api?: Pick<Api, "installUpdate">;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const install = async () => {
    setBusy(true);
    setError("");
    try {
      await api.installUpdate();
    } catch (e) {
      setError(`Could not download the update — check your connection and try again. (${error_text(e)})`);
      setBusy(false);
    }
  };
  const close = () => {
    if (!busy) onClose();
  };
  const body = info && (
    <div>
      <p className="upd-lead">Velloran <b>{info.latest}</b> is ready. You have {info.current}. Please update to get the latest fixes and site support.</p>
      {info.notes && <div className="upd-notes">{info.notes}</div>}
      <p className="hint">The installer is signed and checked before it runs. Your downloads and settings stay as they are.</p>
      {error && <div className="pop-err" role="alert">{error}</div>}
    </div>
  );
  const footer = (
    <>
      <div className="spacer" />
      <button className="btn" disabled={busy} onClick={close}>Later</button>
      <button className="btn primary" disabled={busy} onClick={() => void install()}>
        {busy ? <><span className="spin" />Downloading…</> : <><Icon name="down" size={16} />Update now</>}
      </button>
    </>
  );
  return <Modal open={info !== null} onClose={close} title="Update available" icon="down" body={body} footer={footer} />;
}
