// The product tour: a few steps over the home page's own controls. Its first
// segment, once finished or closed, ends the home page's welcome banner.
import { readUserValue, writeUserValue } from '../lib/userStorage';

export interface TourStep { target: string; title: string; body: string }

export const TOUR_STEPS: TourStep[] = [
  { target: '.record-control-slot button', title: 'Record your meetings',
    body: 'Press Record when a meeting starts. Tolvex takes the notes and writes the recap once it ends.' },
  { target: '.record-control-slot button', title: 'The toolbar',
    body: 'While Tolvex is in the background, a small toolbar stays above your windows: start or stop a recording, or ask Tolvex, from there.' },
  { target: '[aria-label="User menu"]', title: 'Settings',
    body: 'Your microphone, where recordings are kept and whether the toolbar shows are in Desktop App Settings, in this menu.' },
];

type Listener = () => void;
let active = false;
const listeners = new Set<Listener>();
function publish() { for (const l of listeners) l(); }

export const tour = {
  get active(): boolean { return active; },
  start(): void { active = true; publish(); },
  stop(): void { active = false; publish(); },
  subscribe(fn: Listener): () => void { listeners.add(fn); return () => { listeners.delete(fn); }; },
};

interface TourProgress { firstSegmentDone?: boolean }

export function firstSegmentDone(userId: string | number | null | undefined): boolean {
  return readUserValue<TourProgress>('productTourProgress', userId)?.firstSegmentDone === true;
}

export function markFirstSegmentDone(userId: string | number | null | undefined): void {
  writeUserValue('productTourProgress', userId, { ...(readUserValue<TourProgress>('productTourProgress', userId) ?? {}),
                                                  firstSegmentDone: true });
}
