// A value with subscribers, for the flows' published state.
export class Published<T> {
  private listeners = new Set<() => void>();
  constructor(private value: T) {}
  get(): T { return this.value; }
  set(value: T): void {
    if (Object.is(value, this.value)) return;
    this.value = value;
    for (const l of [...this.listeners]) l();
  }
  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => { this.listeners.delete(fn); };
  };
}

// Flows are counted across the window's life, so "once per flow" survives a remount.
let flows = 0;
export function newFlowId(): number { return ++flows; }
