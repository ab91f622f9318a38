import type { ReactNode } from "react";
import "./PageTitle.css";

export interface PageTitleProps {
  headingId?: string;
  title: ReactNode;
  meta?: ReactNode;
  actions?: ReactNode;
  dragRegion?: boolean;
  className?: string;
  headingClassName?: string;
  headingTabIndex?: number;
}

export function PageTitle({ headingId, title, meta, actions, dragRegion = false, className, headingClassName, headingTabIndex }: PageTitleProps) {
  return (
    <header className={["page-title", className].filter(Boolean).join(" ")} {...(dragRegion ? { "data-drag-region": "" } : {})}>
      <div className="page-title-text">
        <h1 id={headingId} className={headingClassName} tabIndex={headingTabIndex}>
          {title}
        </h1>
        {meta !== undefined ? <div className="page-title-meta">{meta}</div> : null}
      </div>
      {actions !== undefined ? <div className="page-title-actions">{actions}</div> : null}
    </header>
  );
}
