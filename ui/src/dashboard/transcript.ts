// The live transcript of one session, bounded: finished turns are kept, and of the
// fragments only the newest one of each `id` that has not finished yet. A fragment
// replaced by a newer one (or by its finished turn) is dropped, so an hour-long
// meeting holds only what is shown.
export interface TranscriptWord { word: string; startTimeMs: number; endTimeMs: number }
export interface TranscriptData { id: string | number; speaker?: string; startTimeMs: number; endTimeMs: number; words: TranscriptWord[] }
export interface TranscriptMessage { type: string; data: TranscriptData }
export interface TranscriptRow { id: string; speaker: string; startTimeMs: number; text: string; final: boolean }

function textOf(words: TranscriptWord[] | undefined): string {
  return (words ?? []).map((w) => String(w.word ?? '').trim()).filter(Boolean).join(' ');
}

function rowOf(m: TranscriptMessage, final: boolean): TranscriptRow {
  return { id: String(m.data.id), speaker: m.data.speaker ?? '', startTimeMs: Number(m.data.startTimeMs) || 0,
           text: textOf(m.data.words), final };
}

export class Transcript {
  private turns: TranscriptRow[] = [];
  private finished = new Set<string>();
  private partial = new Map<string, TranscriptRow>();
  private lastTurnStart = -Infinity;
  private firstPass = true;
  version = 0;

  // Takes one batch of messages (those after the last one handled).
  add(messages: TranscriptMessage[]): void {
    if (messages.length === 0) return;
    // On the first pass, the fragments that start before the last finished turn are
    // already covered by it.
    if (this.firstPass) {
      for (const m of messages) if (m.type === 'turn') this.lastTurnStart = Math.max(this.lastTurnStart, Number(m.data.startTimeMs) || 0);
    }
    for (const m of messages) {
      if (!m || !m.data) continue;
      const id = String(m.data.id);
      if (m.type === 'turn') {
        this.partial.delete(id);
        if (this.finished.has(id)) continue;
        this.finished.add(id);
        this.turns.push(rowOf(m, true));
      } else {
        if (this.finished.has(id)) continue;
        if (this.firstPass && (Number(m.data.startTimeMs) || 0) < this.lastTurnStart) continue;
        this.partial.delete(id);
        this.partial.set(id, rowOf(m, false));
      }
    }
    this.firstPass = false;
    this.version++;
  }

  clear(): void {
    this.turns = [];
    this.finished.clear();
    this.partial.clear();
    this.lastTurnStart = -Infinity;
    this.firstPass = true;
    this.version++;
  }

  rows(): TranscriptRow[] {
    return [...this.turns, ...this.partial.values()];
  }

  // What is held: finished turns and pending fragments.
  size(): { turns: number; fragments: number } {
    return { turns: this.turns.length, fragments: this.partial.size };
  }
}
