// The cards' thumbnail load states, kept by the page: a card scrolled out of
// the grid's window and back finds its thumbnail as it left it (a failed
// local file is not asked for again). A new generation (the filters changed)
// forgets them all.

export type ThumbState = 'loading' | 'ready' | 'failed';

export interface ThumbEntry {
  /** The address in use (the local file's, or the fallback after it failed). */
  current: string;
  state: ThumbState;
}

interface Held extends ThumbEntry {
  primary: string;
  fallback: string;
}

export class ThumbMemory {
  private generation = 0;
  private readonly entries = new Map<string, Held>();

  /** What the card left, while its sources and the generation are the same. */
  read(id: string, generation: number, primary: string, fallback: string): ThumbEntry | null {
    if (generation !== this.generation) return null;
    const held = this.entries.get(id);
    return held && held.primary === primary && held.fallback === fallback ? { current: held.current, state: held.state } : null;
  }

  write(id: string, generation: number, primary: string, fallback: string, entry: ThumbEntry): void {
    if (generation !== this.generation) {
      this.generation = generation;
      this.entries.clear();
    }
    this.entries.set(id, { primary, fallback, current: entry.current, state: entry.state });
  }

  get size(): number {
    return this.entries.size;
  }
}
