/** A face of the document's font set, as far as the start needs it. */
export interface LoadableFace {
  readonly family: string;
  readonly weight: string;
  load(): Promise<unknown>;
}

/**
 * Asks for the face of the interface's own texts in every weight of `family`: the last face declared
 * for each weight (the font script writes that slice last, so it also wins where ranges overlap).
 * Without this a weight's face is asked for only by the first layout that draws it, and until it
 * arrives that layout opens the system's face of the weight (tens of milliseconds each) and lays the
 * text out again when the face comes. Returns how many faces were asked for.
 */
export function loadInterfaceFaces(faces: Iterable<LoadableFace>, family: string): number {
  const last = new Map<string, LoadableFace>();
  for (const face of faces) if (face.family.replace(/^["']|["']$/g, '') === family) last.set(face.weight, face);
  // A face that fails to load leaves the system's face in place, as it would without this.
  for (const face of last.values()) void face.load().catch(() => undefined);
  return last.size;
}
