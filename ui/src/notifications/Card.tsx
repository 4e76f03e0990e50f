// One notification card: header (brand, menu, close), title, platform icon and
// description, the primary button, and the countdown band behind it.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { emit, invoke } from '../lib/bridge';
import { analytics } from '../lib/telemetry';
import { SLIDE_OUT_MS, TIMEOUT_MS, type NotificationKind } from './types';

export interface CardAnalytics {
  type: string;
  context: Record<string, unknown>;
  detectedPlatform?: string | null;
}

export type MenuEntry = { label: string; run: () => void } | 'divider';

export function trackNotification(a: CardAnalytics, event: string, fields: Record<string, unknown> = {}): void {
  const props: Record<string, unknown> = { notificationType: a.type, ...fields, context: JSON.stringify(a.context) };
  if (a.detectedPlatform !== undefined) props.detectedPlatform = a.detectedPlatform;
  void analytics.track(event, props);
}

export function trackAction(a: CardAnalytics, action: string): void {
  trackNotification(a, 'desktop_notification_action_clicked', { action });
}

export function dismissNow(): Promise<unknown> {
  return invoke('dismiss_notification').catch(() => {});
}

export function toMain(event: string, data: Record<string, unknown> = {}): Promise<unknown> {
  return emit('open_main_window_and_emit_event', { event, data }).catch(() => {});
}

export function openHome(): Promise<unknown> {
  return toMain('open-desktop-page', { pageRoute: '/home' });
}

export function manageNotifications(a: CardAnalytics): MenuEntry {
  return {
    label: 'Manage Notifications',
    run: () => {
      trackAction(a, 'manage-notifications');
      void toMain('open-desktop-settings-modal');
      void dismissNow();
    },
  };
}

interface Props {
  kind: NotificationKind;
  analytics: CardAnalytics;
  // "error", "default" or a platform key: the description's icon and the dismissal source.
  iconType: string;
  title: string;
  description: string;
  primary?: { label: string; run: () => void };
  menu: MenuEntry[];
}

export function Card({ kind, analytics: a, iconType, title, description, primary, menu }: Props) {
  const container = useRef<HTMLDivElement>(null);
  const menuButton = useRef<HTMLButtonElement>(null);
  const menuList = useRef<HTMLDivElement>(null);
  const lastHeight = useRef(0);
  const [menuOpen, setMenuOpen] = useState(false);
  const [leaving, setLeaving] = useState(false);
  const leavingRef = useRef(false);

  const resize = (width: number, height: number) => {
    invoke('resize_notification', { notificationId: kind.id, width, height }).catch(() => {});
  };

  useLayoutEffect(() => {
    const el = container.current;
    if (!el) return;
    const measure = () => {
      const height = Math.ceil(el.getBoundingClientRect().height);
      if (height > 0 && height !== lastHeight.current) {
        lastHeight.current = height;
        resize(kind.width, height);
      }
    };
    // The card's first height is sent at once: a web view whose window is
    // still hidden may hold back the observer's callbacks until it is shown,
    // and the window would then be shown at the default height first.
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [kind]);

  const first = useRef(true);
  useEffect(() => {
    if (first.current) { first.current = false; return; }
    const timer = setTimeout(() => {
      const el = container.current;
      if (!menuOpen) {
        if (!el) { resize(158, 412); return; }
        const rect = el.getBoundingClientRect();
        resize(Math.ceil(rect.width), Math.ceil(rect.height));
        return;
      }
      if (!el) return;
      const rect = el.getBoundingClientRect();
      const button = menuButton.current?.getBoundingClientRect();
      const list = menuList.current?.getBoundingClientRect();
      const fit = 18 + (button?.top ?? 0) + (button?.height ?? 0) + (list?.height ?? 0);
      resize(Math.ceil(rect.width), Math.ceil(Math.max(fit, rect.height)));
    }, 0);
    return () => clearTimeout(timer);
  }, [menuOpen]);

  const dismiss = (how: 'manual' | 'timeout') => {
    if (leavingRef.current) return;
    leavingRef.current = true;
    if (how === 'manual') trackAction(a, 'close');
    else trackNotification(a, 'desktop_notification_auto_dismissed', { reason: 'timeout' });
    setLeaving(true);
    setTimeout(() => { invoke('dismiss_notification', { source: iconType }).catch(() => {}); }, SLIDE_OUT_MS);
  };
  const dismissRef = useRef(dismiss);
  dismissRef.current = dismiss;

  useEffect(() => {
    const timer = setTimeout(() => dismissRef.current('timeout'), TIMEOUT_MS);
    return () => clearTimeout(timer);
  }, []);

  const pick = (run: () => void) => { setMenuOpen(false); run(); };
  return (
    <div className={'notification-card' + (leaving ? ' leaving' : '')} ref={container} data-icon={iconType}
         style={{ width: kind.width || undefined }}>
      <div className="notification-band-clip" aria-hidden="true">
        <div className="notification-band" style={{ animationDuration: `${TIMEOUT_MS}ms` }} />
      </div>
      <div className="notification-header">
        <span className="brand-mark" aria-hidden="true" />
        <span className="notification-label">Tolvex</span>
        <span className="notification-spacer" />
        <button ref={menuButton} className="notification-menu-button" aria-label="More options" aria-expanded={menuOpen}
                onClick={() => setMenuOpen((o) => !o)}>⋯</button>
        <button className="notification-close" aria-label="Close" onClick={() => dismiss('manual')}>×</button>
      </div>
      {menuOpen && (
        <div className="notification-menu" role="menu" ref={menuList}>
          {menu.map((m, i) => (m === 'divider'
            ? <hr key={i} className="notification-menu-divider" />
            : <button key={m.label} role="menuitem" onClick={() => pick(m.run)}>{m.label}</button>))}
        </div>
      )}
      <div className="notification-title">{title}</div>
      <div className="notification-description">
        {iconType !== 'default' && iconType !== 'error' && (
          <span className={'platform-icon platform-' + iconType} aria-hidden="true">{iconType.slice(0, 1).toUpperCase()}</span>
        )}
        <span>{description}</span>
      </div>
      {primary && (
        <button className="notification-primary" onClick={primary.run}>
          <span className="brand-mark" aria-hidden="true" />{primary.label}
        </button>
      )}
    </div>
  );
}
