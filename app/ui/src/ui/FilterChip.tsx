import type { ReactNode } from "react";
import "./FilterChip.css";

export interface FilterChipProps {
  active: boolean;
  count?: number;
  accessibleLabel?: string;
  onClick: () => void;
  children: ReactNode;
}

export function FilterChip({ active, count, accessibleLabel, onClick, children }: FilterChipProps) {
  return (
    <button type="button" className="filter-chip" aria-pressed={active} aria-label={accessibleLabel} onClick={onClick}>
      {children}
      {count !== undefined ? <span className="filter-chip-count"> {count}</span> : null}
    </button>
  );
}
