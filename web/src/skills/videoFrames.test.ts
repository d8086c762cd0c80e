import { afterEach, describe, expect, it, vi } from 'vitest';
import { extractVideoFrames, type SkillMaterial, type VideoFrameServices } from './materials';

/** A paused clip whose picture for a new position is presented a task after the event, as a busy compositor does. */
class FakeVideo extends EventTarget {
  muted = false;
  preload = '';
  duration = 1;
  videoWidth = 64;
  videoHeight = 64;
  picture: number | null = null;
  private position = 0;
  private requests = new Map<number, (now: number, metadata: { mediaTime: number }) => void>();
  private nextRequest = 1;
  constructor(
    private readonly pictureBeforeEvent: boolean,
    reportsFrames: boolean,
  ) {
    super();
    if (!reportsFrames) Object.assign(this, { requestVideoFrameCallback: undefined, cancelVideoFrameCallback: undefined });
  }
  set src(_: string) {
    this.change(0, 'loadeddata');
  }
  get currentTime() {
    return this.position;
  }
  set currentTime(time: number) {
    this.position = time;
    this.change(time, 'seeked');
  }
  requestVideoFrameCallback(callback: (now: number, metadata: { mediaTime: number }) => void) {
    this.requests.set(this.nextRequest, callback);
    return this.nextRequest++;
  }
  cancelVideoFrameCallback(id: number) {
    this.requests.delete(id);
  }
  pause() {}
  load() {}
  removeAttribute() {}
  private change(time: number, event: string) {
    if (this.pictureBeforeEvent) this.present(time);
    queueMicrotask(() => this.dispatchEvent(new Event(event)));
    if (!this.pictureBeforeEvent) setTimeout(() => this.present(time), 0);
  }
  private present(time: number) {
    this.picture = time;
    if (document.visibilityState === 'hidden') return;
    const due = [...this.requests.values()];
    this.requests.clear();
    for (const callback of due) callback(0, { mediaTime: time });
  }
}

function fakeElements(video: FakeVideo) {
  let drawn: number | null = null;
  const canvas = { width: 0, height: 0, getContext: () => ({ drawImage: (source: FakeVideo) => (drawn = source.picture) }), toDataURL: () => `picture at ${drawn}` };
  const create = document.createElement.bind(document);
  vi.spyOn(document, 'createElement').mockImplementation(((tag: string) => (tag === 'video' ? video : tag === 'canvas' ? canvas : create(tag))) as typeof document.createElement);
}

const clip = (localPath: string): SkillMaterial => ({ id: localPath, name: '开箱.webm', relativePath: '开箱.webm', localPath, kind: 'video', sizeBytes: 7472, status: 'ready', note: '' });

afterEach(() => vi.restoreAllMocks());

describe('video frames', () => {
  it.each([
    ['the picture is presented after the event, and the element reports presented pictures', false, true, 'visible'],
    ['the element reports no presented pictures (the event comes with the picture)', true, false, 'visible'],
    ['the page is hidden, where nothing is reported as presented', true, true, 'hidden'],
  ])('draws each position\'s own picture when %s', async (_, pictureBeforeEvent, reportsFrames, visibility) => {
    vi.spyOn(document, 'visibilityState', 'get').mockReturnValue(visibility as DocumentVisibilityState);
    const video = new FakeVideo(pictureBeforeEvent, reportsFrames);
    fakeElements(video);
    const saved: string[] = [];
    const services: VideoFrameServices = {
      toAssetUrl: (path) => `http://127.0.0.1/media${path}`,
      saveFrame: async (png) => (saved.push(png), `/frames/${saved.length}.png`),
      setTimeout: () => 0,
      clearTimeout: () => {},
    };
    const result = await extractVideoFrames(clip(`/clips/${visibility}-${reportsFrames}.webm`), services);
    expect(saved).toEqual(['picture at 0.1', 'picture at 0.5', 'picture at 0.9']);
    expect(result.paths).toEqual(['/frames/1.png', '/frames/2.png', '/frames/3.png']);
  });
});
