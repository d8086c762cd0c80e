import { ChannelRegistry } from './channel';
import { assetUrl } from './shell';
import type { HostPlatform } from './types';

export const DETACHED_MESSAGE = '未连接到桌面外壳';

/** A page opened outside any host: every call fails plainly, nothing pretends to work. */
export function createDetachedPlatform(): HostPlatform {
  const channels = new ChannelRegistry();
  const fail = () => Promise.reject(DETACHED_MESSAGE);
  return {
    kind: 'none',
    invoke: fail,
    createChannel: () => channels.create(),
    listen: async () => () => undefined,
    onFileDrop: () => fail(),
    toAssetUrl: (path, protocol = 'asset') => assetUrl(path, protocol),
    toMediaUrl: (path) => assetUrl(path),
    window: {
      minimize: fail,
      toggleMaximize: fail,
      isMaximized: async () => false,
      close: fail,
      destroy: fail,
      show: fail,
      onResized: async () => () => undefined,
      onCloseRequested: async () => () => undefined,
    },
    dialogs: {
      open: fail,
      save: fail,
      message: fail,
      confirm: async () => false,
    },
  };
}
