import type { HostChannel } from './types';

export const CHANNEL_PREFIX = '__CHANNEL__:';

/**
 * Delivers a channel's messages strictly in sequence order, holding back any
 * that arrive early, and tells when the end notice's sequence is reached.
 */
export class OrderedChannel implements HostChannel {
  onmessage: ((message: unknown) => void) | null = null;
  private next = 0;
  private held = new Map<number, unknown>();
  private endAt: number | null = null;
  private finished = false;

  constructor(
    readonly id: number,
    private readonly release: (id: number) => void,
  ) {}

  toJSON(): string {
    return `${CHANNEL_PREFIX}${this.id}`;
  }

  /** A message with its sequence number, or the end notice with the number after the last message. */
  receive(packet: { index?: number; message?: unknown; end?: boolean }): void {
    if (this.finished) return;
    const index = typeof packet.index === 'number' ? packet.index : this.next;
    if (packet.end) {
      this.endAt = index;
    } else {
      this.held.set(index, packet.message);
    }
    while (this.held.has(this.next)) {
      const message = this.held.get(this.next);
      this.held.delete(this.next);
      this.next += 1;
      try {
        this.onmessage?.(message);
      } catch (error) {
        console.error(error);
      }
    }
    if (this.endAt !== null && this.next >= this.endAt) {
      this.finished = true;
      this.release(this.id);
    }
  }
}

export class ChannelRegistry {
  private counter = 0;
  private readonly open = new Map<number, OrderedChannel>();

  create(): OrderedChannel {
    this.counter += 1;
    const channel = new OrderedChannel(this.counter, (id) => this.open.delete(id));
    this.open.set(channel.id, channel);
    return channel;
  }

  deliver(id: number, packet: { index?: number; message?: unknown; end?: boolean }): void {
    this.open.get(id)?.receive(packet);
  }

  get size(): number {
    return this.open.size;
  }
}

/** Finds channel objects among an argument object's values (one level deep). */
export function channelsIn(args: Record<string, unknown>): OrderedChannel[] {
  return Object.values(args).filter((value): value is OrderedChannel => value instanceof OrderedChannel);
}
