import { useEffect, useRef, useState } from 'react';
import { emit, listen } from '../lib/bridge';
import { log } from '../lib/logger';
import { READY_HEIGHT, type NotificationContent, type NotificationKind } from './types';

// The content handshake: listen to "init_notification_content", then announce
// "notification_ui_ready" with the type's identifier and width. The content
// is null until the first payload.
export function useNotificationContent(kind: NotificationKind): NotificationContent | null {
  const [content, setContent] = useState<NotificationContent | null>(null);
  const announced = useRef(false);
  useEffect(() => {
    let alive = true;
    const un = listen<{ data?: NotificationContent }>('init_notification_content', (e) => {
      if (alive) setContent({ ...(e.payload?.data ?? {}) });
    });
    un.then(() => {
      if (!alive || announced.current) return;
      announced.current = true;
      return emit('notification_ui_ready', { id: kind.id, width: kind.width, height: READY_HEIGHT });
    }).catch(() => log.error('Failed to init notification'));
    return () => { alive = false; void un.then((f) => f()).catch(() => {}); };
  }, [kind]);
  return content;
}
