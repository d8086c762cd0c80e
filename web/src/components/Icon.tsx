import { ICON_PATHS, type IconName } from './icons';

export function Icon({ name, size = 17, className }: { name: IconName; size?: number; className?: string }) {
  const paths = ICON_PATHS[name] ?? [];
  return (
    <svg
      className={className ? `ui-icon ${className}` : 'ui-icon'}
      data-icon={name}
      viewBox="0 0 1024 1024"
      width={size}
      height={size}
      fill="currentColor"
      aria-hidden="true"
      focusable="false"
    >
      {paths.map((d, i) => (
        <path key={i} d={d} />
      ))}
    </svg>
  );
}
