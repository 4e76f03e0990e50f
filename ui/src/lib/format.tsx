// Message formatting: "{0}" and "{name}" arguments, "<0>...</0>" markup given as
// element builders ("<0/>" for one without children), and "#" inside a plural "{n, plural, one {...} other {...}}".
// Arguments are always text: markup inside an argument is never interpreted.
import { Fragment, type ReactNode } from 'react';

export type Arg = string | number | ((children: ReactNode) => ReactNode);
export type Args = Record<string, Arg> | Arg[];

const en: Record<string, string> = {
  'landing.title': 'Welcome to Tolvex!',
  'landing.body': 'Tolvex streamlines your workday by turning conversations and documents into actionable insights and answers.',
  'landing.signIn': 'Sign in',
  'landing.createAccount': 'Create an Account',
  'landing.note': "You'll complete sign-in in your browser for a secure experience.",
  'landing.openFailed': "Your browser could not be opened. Copy this link into a browser to sign in:",
  'landing.openElsewhere': 'To sign in from another browser, copy this link:',
  'landing.copy': 'Copy Link',
  'landing.copied': 'Copied',
  'auth.keyringUnavailable': "Your sign-in won't be remembered on this computer: no keyring service (Secret Service) is running to keep it. You stay signed in until Tolvex quits.",
  'offline.title': "You're offline",
  'offline.body': 'Tolvex needs an active internet connection to load.<0/>We\'ll continue automatically once you\'re back online.',
  'offline.banner': "You're offline. You can still record, but other functionality is limited.",
  'onboarding.held.record': 'Finish setting up Tolvex first, then start your recording.',
  'onboarding.held.updates': 'Finish setting up Tolvex first, then check for updates.',
  'home.greeting': 'Hi {0}!',
  'home.greeting.plain': 'Hi!',
  'home.welcome.named': 'Welcome to Tolvex, {0}!',
  'home.welcome': 'Welcome to Tolvex!',
  'home.welcome.body': "Your first step is simple: record! That's how Tolvex creates recaps and insights for you. Take a short tour and we'll show you how.",
  'home.welcome.notNow': 'Not Now',
  'home.welcome.go': "Let's Go!",
  'survey.title': 'Got a minute between meetings?',
  'survey.take': 'Take survey',
};
const catalogues: Record<string, Record<string, string>> = { en };
let locale = 'en';

export function setLocale(l: string | null | undefined): void { locale = (l ?? 'en').split(/[-_]/)[0] || 'en'; }
export function currentLocale(): string { return locale; }
export function t(key: string, args?: Args): ReactNode {
  const message = catalogues[locale]?.[key] ?? en[key] ?? key;
  return format(message, args);
}

function argOf(args: Args | undefined, name: string): Arg | undefined {
  if (!args) return undefined;
  return Array.isArray(args) ? args[Number(name)] : args[name];
}

function pluralBranch(body: string, n: number): string {
  const branches = new Map<string, string>();
  const re = /\s*(=\d+|zero|one|two|few|many|other)\s*\{((?:[^{}]|\{[^{}]*\})*)\}/g;
  let m: RegExpExecArray | null;
  while ((m = re.exec(body))) branches.set(m[1], m[2]);
  const category = new Intl.PluralRules(locale).select(n);
  const chosen = branches.get('=' + n) ?? branches.get(category) ?? branches.get('other') ?? '';
  return chosen.replace(/#/g, String(n));
}

export function format(message: string, args?: Args): ReactNode {
  // Plurals first: they only produce message text.
  const expanded = message.replace(/\{(\w+),\s*plural,((?:[^{}]|\{(?:[^{}]|\{[^{}]*\})*\})*)\}/g, (_, name: string, body: string) => {
    const v = argOf(args, name);
    return pluralBranch(body, typeof v === 'number' ? v : Number(v));
  });
  const parts = parse(expanded, args);
  return parts.length === 1 && typeof parts[0] === 'string' ? parts[0] : <>{parts}</>;
}

function parse(message: string, args: Args | undefined): ReactNode[] {
  const out: ReactNode[] = [];
  const re = /<(\w+)>([\s\S]*?)<\/\1>|<(\w+)\/>|\{(\w+)\}/g;
  let last = 0;
  let key = 0;
  let m: RegExpExecArray | null;
  while ((m = re.exec(message))) {
    if (m.index > last) out.push(message.slice(last, m.index));
    if (m[1] !== undefined) {
      const tag = argOf(args, m[1]);
      const children = parse(m[2], args);
      out.push(<Fragment key={key++}>{typeof tag === 'function' ? tag(<>{children}</>) : children}</Fragment>);
    } else if (m[3] !== undefined) {
      // A self-closing "<0/>" is an element with no children (a line break, say).
      const tag = argOf(args, m[3]);
      if (typeof tag === 'function') out.push(<Fragment key={key++}>{tag(null)}</Fragment>);
    } else {
      const v = argOf(args, m[4]);
      out.push(v === undefined || typeof v === 'function' ? m[0] : String(v));
    }
    last = re.lastIndex;
  }
  if (last < message.length) out.push(message.slice(last));
  return out;
}
