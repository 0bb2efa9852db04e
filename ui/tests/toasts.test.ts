import { describe, expect, it } from "vitest";
import { drop_toast, new_toast, push_toast, STAYS, ttl_of } from "../src/logic/toasts";

describe("toast stack", () => {
  it("shows at most four, dropping the oldest at once", () => {
    let stack = push_toast([], new_toast({ title: "1" }, 1));
    for (const t of ["2", "3", "4"]) stack = push_toast(stack, new_toast({ title: t }, Number(t)));
    expect(stack.map((t) => t.title)).toEqual(["1", "2", "3", "4"]);
    stack = push_toast(stack, new_toast({ title: "5" }, 5));
    expect(stack.map((t) => t.title)).toEqual(["2", "3", "4", "5"]);
  });
  it("keeps a toast that stays until closed, dropping the oldest of the others", () => {
    let stack = push_toast([], new_toast({ title: "notice", ttl: STAYS }, 1));
    for (const t of ["2", "3", "4", "5", "6"]) stack = push_toast(stack, new_toast({ title: t }, Number(t)));
    expect(stack.map((t) => t.title)).toEqual(["notice", "4", "5", "6"]);
    for (const t of ["n2", "n3", "n4", "n5"]) stack = push_toast(stack, new_toast({ title: t, ttl: STAYS }, 9));
    expect(stack.map((t) => t.title)).toEqual(["n2", "n3", "n4", "n5"]);
  });
  it("gives distinct ids to toasts of the same millisecond and removes by id", () => {
    const stack = push_toast(push_toast([], new_toast({ title: "a" }, 7)), new_toast({ title: "b" }, 7));
    expect(stack[0].id).not.toBe(stack[1].id);
    expect(drop_toast(stack, stack[0].id).map((t) => t.title)).toEqual(["b"]);
  });
  it("lives 5000 ms unless given a time", () => {
    expect(ttl_of({ title: "x" })).toBe(5000);
    expect(ttl_of({ title: "x", ttl: 8000 })).toBe(8000);
  });
});
