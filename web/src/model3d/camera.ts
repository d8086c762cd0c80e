// The 3D camera record (a white model's saved view) and its lens rules, as
// plain numbers: the canvas guards use these checks, so this module must
// never import three.js (that stays in the separately loaded 3D scripts).
//
//   checkModel3dCamera(node.data.camera);   // throws the damaged-camera message
//   fovForFocalLength(50, [3, 2]);          // degrees

import { isFiniteNumber, isObject } from '../lib/values';

export const CAMERA_DAMAGED_MESSAGE = '3D 相机数据损坏，请从项目备份恢复；已停止覆盖保存。';
export const LIGHTING_DAMAGED_MESSAGE = '3D 灯光数据损坏，请从项目备份恢复。';
export const INVALID_FRAME_MESSAGE = '画幅宽高应为1–10000，比例应在1:8到8:1之间。';
export const INVALID_FOCAL_MESSAGE = '焦段应在25–120mm之间。';

export type Vec3 = [number, number, number];
export type Frame = [number, number];

export interface Model3dCamera {
  position: Vec3;
  target: Vec3;
  fov: number;
  frame?: Frame;
  focalLength?: number;
  keepSubjectSize?: boolean;
  lighting?: unknown;
}

const inRange = (value: unknown, min: number, max: number): value is number => isFiniteNumber(value) && value >= min && value <= max;
const isVec = (value: unknown, length: number, min: number, max: number) =>
  Array.isArray(value) && value.length === length && value.every((v) => inRange(v, min, max));

export function isValidFrame(frame: unknown): frame is Frame {
  if (!Array.isArray(frame) || frame.length !== 2 || !frame.every((v) => inRange(v, 1, 10000))) return false;
  const ratio = (frame[0] as number) / (frame[1] as number);
  return ratio >= 1 / 8 && ratio <= 8;
}

/** The largest box of the frame's ratio inside 36 x 24 mm film, turned for portrait frames. */
export function filmSize(frame: unknown): [number, number] {
  if (!isValidFrame(frame)) throw new Error(INVALID_FRAME_MESSAGE);
  const r = frame[0] / frame[1];
  if (r >= 1) return r >= 1.5 ? [36, 36 / r] : [24 * r, 24];
  return r >= 2 / 3 ? [24, 24 / r] : [36 * r, 36];
}

export function fovForFocalLength(focalLength: number, frame: unknown): number {
  if (!inRange(focalLength, 25, 120)) throw new Error(INVALID_FOCAL_MESSAGE);
  const [, height] = filmSize(frame);
  return (2 * Math.atan(height / (2 * focalLength)) * 180) / Math.PI;
}

export function checkModel3dLighting(value: unknown): void {
  const fail = () => {
    throw new Error(LIGHTING_DAMAGED_MESSAGE);
  };
  if (!isObject(value) || value.version !== 1) return fail();
  const basis = value.basis;
  if (!isVec(basis, 4, -1, 1)) return fail();
  const norm = (basis as number[]).reduce((sum, v) => sum + v * v, 0);
  if (Math.abs(norm - 1) > 0.0001) return fail();
  if (!isVec(value.target, 3, -9999.999, 9999.999)) return fail();
  if (!inRange(value.brightness, 0.1, 3) || !inRange(value.ambient, 0, 2) || typeof value.followView !== 'boolean') return fail();
  const lights = value.lights;
  if (!isObject(lights)) return fail();
  for (const name of ['key', 'fill', 'rim']) {
    const light = (lights as Record<string, unknown>)[name];
    if (!isObject(light) || !inRange(light.azimuth, -180, 180) || !inRange(light.elevation, -89, 89) || !inRange(light.intensity, 0, 6)) {
      return fail();
    }
  }
}

export function checkModel3dCamera(value: unknown): asserts value is Model3dCamera {
  const fail = (): never => {
    throw new Error(CAMERA_DAMAGED_MESSAGE);
  };
  if (!isObject(value)) return fail();
  if (!isVec(value.position, 3, -9999.999, 9999.999) || !isVec(value.target, 3, -9999.999, 9999.999)) return fail();
  if (!inRange(value.fov, 1, 120)) return fail();
  if (value.frame !== undefined && !isValidFrame(value.frame)) return fail();
  if (value.focalLength !== undefined && !inRange(value.focalLength, 25, 120)) return fail();
  if (value.keepSubjectSize !== undefined && typeof value.keepSubjectSize !== 'boolean') return fail();
  if (value.lighting !== undefined) {
    try {
      checkModel3dLighting(value.lighting);
    } catch {
      fail();
    }
  }
  if (value.focalLength !== undefined && value.frame !== undefined) {
    if (Math.abs((value.fov as number) - fovForFocalLength(value.focalLength as number, value.frame)) > 0.0001) fail();
  }
}

export const model3dFocalLengths = [25, 35, 50, 85, 120] as const;
export const model3dFrameRatios: readonly Frame[] = [[1, 1], [4, 3], [3, 2], [16, 9], [3, 4], [2, 3], [9, 16]];
export const model3dStandardViews: ReadonlyArray<{ label: string; direction: Vec3 }> = [
  { label: '正面', direction: [0, 0, 1] },
  { label: '背面', direction: [0, 0, -1] },
  { label: '左侧', direction: [-1, 0, 0] },
  { label: '右侧', direction: [1, 0, 0] },
  { label: '俯视', direction: [0, 1, 0.001] },
  { label: '斜视', direction: [1, 0.7, 1] },
];
export const INVALID_AREA_MESSAGE = '取景区域尺寸无效。';

export function defaultModel3dCamera(): Model3dCamera {
  return { position: [6, 4, 6], target: [0, 0, 0], focalLength: 50, frame: [3, 2], fov: fovForFocalLength(50, [3, 2]), keepSubjectSize: true };
}

/** The largest box of the frame's ratio inside width x height. */
export function fitFrame(width: number, height: number, frame: unknown): { width: number; height: number } {
  if (!isValidFrame(frame) || !(width > 0) || !(height > 0) || !Number.isFinite(width) || !Number.isFinite(height)) {
    throw new Error(INVALID_AREA_MESSAGE);
  }
  const ratio = frame[0] / frame[1];
  return width / height > ratio ? { width: height * ratio, height } : { width, height: width / ratio };
}

/** A new focal length; with keep the camera slides along its line so the subject keeps its size. */
export function applyLens(record: Model3dCamera, focalLength: number, keep: boolean): Model3dCamera {
  const frame: Frame = record.frame ? [record.frame[0], record.frame[1]] : [3, 2];
  const fov = fovForFocalLength(focalLength, frame);
  let position: Vec3 = [...record.position];
  if (keep) {
    const k = Math.tan(((record.fov / 2) * Math.PI) / 180) / Math.tan(((fov / 2) * Math.PI) / 180);
    position = record.target.map((t, i) => t + (record.position[i]! - t) * k) as Vec3;
  }
  return { ...record, position, target: [...record.target], frame, fov, focalLength, keepSubjectSize: keep };
}

/** The listed ratio equal to the frame's within 1e-6, or null for a custom frame. */
export function listedFrameRatio(frame: Frame | undefined): Frame | null {
  if (!frame) return null;
  return model3dFrameRatios.find(([w, h]) => Math.abs(w / h - frame[0] / frame[1]) <= 1e-6) ?? null;
}

export interface ViewSaveQueue {
  enqueue(record: Model3dCamera): void;
  /** Saves the pending record now; resolves once nothing newer is waiting. */
  flush(): Promise<void>;
  /** Closes the queue and saves what is pending. */
  close(): Promise<void>;
  /** Drops the pending record and closes the queue. */
  discard(): void;
}

/**
 * Camera saves while the user orbits: only the latest record is kept, a save
 * waits 250 ms of quiet and never overlaps another.
 */
export function createViewSaveQueue(
  save: (record: Model3dCamera) => Promise<void>,
  onError: (error: unknown) => void,
  timers: { setTimeout(fn: () => void, ms: number): unknown; clearTimeout(id: unknown): void } = globalThis as never,
  delay = 250,
): ViewSaveQueue {
  let pending: Model3dCamera | null = null;
  let timer: unknown = null;
  let running: Promise<void> | null = null;
  let closed = false;
  const stopTimer = () => {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
  };
  const loop = async () => {
    while (pending) {
      const record = pending;
      pending = null;
      try {
        await save(record);
      } catch (error) {
        onError(error);
      }
    }
  };
  const flush = (): Promise<void> => {
    stopTimer();
    if (!running) {
      running = loop().finally(() => {
        running = null;
      });
      return running;
    }
    // A save is under way: it picks the pending record up when it ends.
    return running.then(() => (pending ? flush() : undefined));
  };
  return {
    enqueue(record) {
      if (closed) return;
      pending = structuredClone(record);
      stopTimer();
      timer = timers.setTimeout(() => void flush(), delay);
    },
    flush,
    close() {
      closed = true;
      return flush();
    },
    discard() {
      closed = true;
      pending = null;
      stopTimer();
    },
  };
}
