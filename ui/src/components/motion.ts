// The one spring most movements share.
export const SPRING = { type: "spring", stiffness: 420, damping: 34, mass: 0.8 } as const;
