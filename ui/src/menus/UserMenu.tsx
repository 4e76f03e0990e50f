// The user menu in the main window's header.
import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { tour } from '../tour/tour';
import { Dialog } from '../components/Dialog';
import { invoke } from '../lib/bridge';
import { gates } from '../lib/gates';
import { log } from '../lib/logger';
import { stage } from '../lib/stage';
import { analytics } from '../lib/telemetry';
import { useRecordingFlow } from '../recording/model';
import { settingsDialog } from '../settings/open';
import type { Settings } from '../lib/settings';
import { deleteRecordingAndLogOut, logOut, recordingBlocksLogOut } from './logout';
import './menus.css';

// The signed-in user as the native sign-in state gives it.
export interface MenuUser {
  id: string | number; name?: string; firstName?: string | null; lastName?: string | null; email?: string | null;
  avatarUri?: string | null;
}

export function fullName(user: MenuUser): string {
  return user.name ?? [user.firstName, user.lastName].filter(Boolean).join(' ');
}

export function initials(name: string | undefined, email: string | undefined): string {
  const words = (name ?? '').trim().split(/\s+/).filter(Boolean);
  if (words.length > 0) return (words[0][0] + (words.length > 1 ? words[words.length - 1][0] : '')).toUpperCase();
  return (email ?? '?').slice(0, 1).toUpperCase();
}

function Avatar({ user }: { user: MenuUser }) {
  const picture = user.avatarUri;
  return picture
    ? <img className="avatar" src={picture} alt="" width={40} height={40} />
    : <span className="avatar" style={{ width: 40, height: 40 }}>{initials(fullName(user), user.email ?? undefined)}</span>;
}

function openUrl(url: string): void {
  invoke('plugin:opener|open_url', { url }).catch((e) => log.error('Failed to open url', e));
}

export function openRecordingFolder(settings: Settings | null): void {
  const folder = typeof settings?.recording_location === 'string' ? settings.recording_location : '';
  if (!folder) { log.warn('No recording folder to open'); return; }
  invoke('plugin:opener|open_path', { path: folder }).catch((e) => log.error('Failed to open the recording folder', e));
}

export function UserMenu({ user, settings, onReportIssue }: {
  user: MenuUser; settings: Settings | null; onReportIssue?: () => void;
}) {
  const [open, setOpen] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [deleting, setDeleting] = useState(false);
  // Without a tray icon its Quit is out of reach: the menu offers it instead.
  const [noTrayIcon, setNoTrayIcon] = useState(false);
  const flow = useRecordingFlow();
  const navigate = useNavigate();
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => { if (!root.current?.contains(e.target as Node)) setOpen(false); };
    document.addEventListener('mousedown', away);
    return () => document.removeEventListener('mousedown', away);
  }, [open]);
  const toggle = () => {
    if (!open) {
      void analytics.track('desktop_open_user_menu');
      // Asked at each opening: a desktop may start showing icons later.
      invoke<boolean>('cmd_is_tray_icon_shown')
        .then((shown) => setNoTrayIcon(!shown))
        .catch((e) => log.warn('Failed to ask whether the tray icon is shown', e));
    }
    setOpen(!open);
  };
  const pick = (fn: () => void) => () => { setOpen(false); fn(); };
  const help = stage().helpUrl.replace(/\/+$/, '');
  const recording = flow.state.step === 'CURRENTLY_RECORDING' || flow.state.step === 'STOPPING_RECORDING';
  const logOutClicked = () => {
    if (recordingBlocksLogOut(flow.state.step)) { setConfirming(true); return; }
    logOut(user.id).catch(() => {});
  };
  const confirm = async () => {
    const recordingNow = { step: flow.state.step, orchestrated: flow.orchestrated, sessionId: flow.state.sessionId };
    if (recordingNow.step === 'STOPPING_RECORDING') return;
    setDeleting(recordingNow.step === 'CURRENTLY_RECORDING');
    const outcome = await deleteRecordingAndLogOut(recordingNow, user.id);
    setDeleting(false);
    if (outcome === 'logged-out') setConfirming(false);
  };
  return (
    <div className="user-menu" ref={root}>
      <button aria-label="User menu" aria-expanded={open} className="avatar-button" onClick={toggle}><Avatar user={user} /></button>
      {open && (
        <div role="menu" className="menu">
          <div className="menu-header">
            <Avatar user={user} />
            <div><strong>{fullName(user)}</strong><div>{user.email ?? ''}</div></div>
          </div>
          <button role="menuitem" onClick={pick(() => {
            void analytics.track('desktop_user_menu_open_settings');
            settingsDialog.open();
          })}>Desktop App Settings</button>
          {settings?.save_recordings_to_computer === true &&
            <button role="menuitem" onClick={pick(() => openRecordingFolder(settings))}>Open Recording Folder</button>}
          <button role="menuitem" onClick={pick(() => {
            void analytics.track('desktop_user_menu_open_getting_started');
            openUrl(help + '/articles/getting-started-with-the-desktop-app');
          })}>Getting Started</button>
          <button role="menuitem" onClick={pick(() => {
            void analytics.track('desktop_user_menu_take_a_tour_clicked', { segment: recording ? 'live_recording' : 'initial' });
            navigate(recording && flow.state.sessionId ? `/dashboard/${flow.state.sessionId}` : '/home');
            if (!(recording && flow.state.sessionId)) tour.start();
          })}>Take a Tour</button>
          <button role="menuitem" onClick={pick(() => {
            void analytics.track('desktop_user_menu_open_web_app');
            openUrl(stage().webAppOrigin);
          })}>Open In Browser</button>
          <button role="menuitem" onClick={pick(() => {
            void analytics.track('desktop_user_menu_open_support');
            openUrl(help);
          })}>Help Docs</button>
          {gates.check('desktop_report_an_issue') && (
            <button role="menuitem" onClick={pick(() => {
              void analytics.track('desktop_user_menu_report_an_issue');
              onReportIssue?.();
            })}>Report an Issue</button>
          )}
          <button role="menuitem" onClick={pick(logOutClicked)}>Log Out</button>
          {noTrayIcon && (
            <button role="menuitem" onClick={pick(() => {
              invoke('cmd_quit_app').catch((e) => log.error('Failed to quit', e));
            })}>Quit Tolvex</button>
          )}
        </div>
      )}
      <Dialog open={confirming} onClose={() => setConfirming(false)}>
        <h2>Delete Recording to Log Out</h2>
        <p>You're still recording - if you log out now, your recording will be stopped and deleted. This cannot be undone.</p>
        {deleting && <p>Deleting your recording. You'll be logged out once it's gone.</p>}
        <button onClick={() => setConfirming(false)}>Cancel</button>
        <button className="danger" disabled={deleting} onClick={() => void confirm()}>Delete Recording &amp; Log Out</button>
      </Dialog>
    </div>
  );
}
