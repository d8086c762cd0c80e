import { version } from '../../package.json';

// The product version, which the build checks against the shell's.
export const INTERFACE_VERSION: string = version;
