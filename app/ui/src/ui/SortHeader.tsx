import "./SortHeader.css";

export interface SortHeaderProps {
  label: string;
  direction: "ascending" | "descending" | null;
  showIndicator?: boolean;
  className?: string;
  onSort: () => void;
}

export function SortHeader({ label, direction, showIndicator = true, className, onSort }: SortHeaderProps) {
  return (
    <div role="columnheader" className={["sort-header", className].filter(Boolean).join(" ")} aria-sort={direction ?? "none"}>
      <button type="button" onClick={onSort}>
        {label}
        {showIndicator && direction ? <span aria-hidden="true">{direction === "ascending" ? " ↑" : " ↓"}</span> : null}
      </button>
    </div>
  );
}
