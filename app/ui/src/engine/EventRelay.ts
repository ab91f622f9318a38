// A fan-out point that keeps what arrives before anyone listens, so no event of a child
// is lost between its start and its first subscriber.
export class EventRelay<T> {
  private buffer: T[] = [];
  private listeners: Array<(event: T) => void> = [];

  emit(event: T): void {
    if (this.listeners.length === 0) {
      this.buffer.push(event);
      return;
    }
    for (const listener of [...this.listeners]) {
      try {
        listener(event);
      } catch (error) {
        console.error("Engine event listener failed:", error);
      }
    }
  }

  /** Hands the buffered events to this listener first (only to the first subscriber), then adds it. */
  subscribe(listener: (event: T) => void): () => void {
    let subscribed = true;
    for (const event of this.buffer.splice(0)) {
      try {
        listener(event);
      } catch (error) {
        console.error("Engine event listener failed:", error);
      }
    }
    this.listeners.push(listener);
    return () => {
      if (!subscribed) return;
      subscribed = false;
      const at = this.listeners.indexOf(listener);
      if (at >= 0) this.listeners.splice(at, 1);
    };
  }
}
