// Reads a video file's size, duration and first frame through a muted video
// element. The element loads with crossOrigin "anonymous" so that drawing its
// frame never taints the canvas, whether the address is the same origin (the
// test host's media path) or the shell's media endpoint (which answers CORS).

export interface VideoProbe {
  width: number;
  height: number;
  durationSeconds: number;
  thumbnail: string;
}

export const PROBE_TIMEOUT_MS = 10_000;
export const PROBE_FAILED = '视频文件丢失或无法读取，请重新导入 MP4/MOV。';
export const PROBE_NO_DURATION = '无法读取视频时长，请重新导入。';
export const PROBE_TIMED_OUT = '读取视频信息超时，请重新导入。';

export function probeVideo(address: string, doc: Document = document, timeoutMs = PROBE_TIMEOUT_MS): Promise<VideoProbe> {
  return new Promise((resolve, reject) => {
    const video = doc.createElement('video');
    video.muted = true;
    video.preload = 'auto';
    video.crossOrigin = 'anonymous';
    let done = false;
    const finish = (run: () => void) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      video.onerror = null;
      video.onloadeddata = null;
      video.removeAttribute('src');
      video.load();
      run();
    };
    const timer = setTimeout(() => finish(() => reject(new Error(PROBE_TIMED_OUT))), timeoutMs);
    video.onerror = () => finish(() => reject(new Error(PROBE_FAILED)));
    video.onloadeddata = () => {
      const duration = video.duration;
      if (!Number.isFinite(duration) || duration <= 0) {
        finish(() => reject(new Error(PROBE_NO_DURATION)));
        return;
      }
      const width = video.videoWidth;
      const height = video.videoHeight;
      let thumbnail = '';
      try {
        const canvas = doc.createElement('canvas');
        canvas.width = 320;
        canvas.height = Math.max(1, Math.round((320 * height) / (width || 1)));
        const ctx = canvas.getContext('2d');
        if (ctx) {
          ctx.drawImage(video, 0, 0, canvas.width, canvas.height);
          thumbnail = canvas.toDataURL('image/jpeg', 0.8);
        }
      } catch {
        thumbnail = '';
      }
      finish(() => resolve({ width, height, durationSeconds: duration, thumbnail }));
    };
    video.src = address;
  });
}
