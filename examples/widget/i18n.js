// The widget's words in English and Chinese, and the server's known messages mapped to them;
// others are shown as the server wrote them.

const en = {
  comments: 'Comments',
  micros: 'Micro-posts',
  account: 'Account',
  articleLikes: 'Article likes',
  like: 'Like',
  liked: 'Liked',
  likeTitle: 'Like this article',
  likeMicro: 'Like this micro-post',
  logInToComment: 'Log in to comment',
  logIn: 'Log in',
  register: 'Register',
  cancel: 'Cancel',
  logOut: 'Log out',
  signedInAs: 'Signed in as',
  admin: 'admin',
  userOrEmail: 'User name or e-mail',
  userName: 'User name',
  email: 'E-mail',
  password: 'Password',
  nickname: 'Nickname (optional)',
  createAccount: 'Create account',
  writeComment: 'Write a comment…',
  comment: 'Comment',
  postComment: 'Post comment',
  reply: 'Reply',
  replyTo: (name) => `Reply to ${name}`,
  del: 'Delete',
  reallyDelete: 'Really delete?',
  noComments: 'No comments yet. Be the first!',
  newer: '‹ Newer',
  older: 'Older ›',
  pageOf: (p, n) => `page ${p} of ${n}`,
  commentPages: 'Comment pages',
  deletedUser: 'deleted user',
  newMicro: 'What’s new?',
  tags: 'Tags, comma separated',
  images: 'Image links',
  isPublic: 'public',
  publish: 'Publish',
  noMicros: 'No micro-posts yet.',
  loadMore: 'Load more',
  prevYear: 'Previous year',
  nextYear: 'Next year',
  months: ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'],
  weekdays: ['Mon', 'Wed', 'Fri'],
  less: 'less',
  more: 'more',
  postsIn: (n, y) => `${n} post${n === 1 ? '' : 's'} in ${y}`,
  dayCount: (d, n) => `${d}: ${n} post${n === 1 ? '' : 's'}`,
  tapDay: 'Tap a day to see its posts.',
  hmKeys: 'Posts per day. Arrow keys move between days; Enter or Space shows the posts of the day.',
  dayShown: (d, n) => `Showing ${n} post${n === 1 ? '' : 's'} of ${d}.`,
  dayEmpty: (d) => `No public posts of ${d}.`,
  dayNotFound: (d, n) => `No public posts of ${d} among the latest ${n}.`,
  showAll: 'Show all',
  loading: 'Loading…',
  retry: 'Try again',
  unreachable: 'Cannot reach the comment server. Check your connection and try again.',
  unreachableShort: 'Cannot reach the server.',
  status: (s) => `The server answered ${s}.`,
  // Known server messages, by meaning.
  loginFirst: 'Please log in first.',
  loginToComment: 'Log in to comment.',
  loginToPublish: 'Log in to publish.',
  loginToLike: 'Log in to like micro-posts.',
  sessionOver: 'Your session has ended. Please log in again.',
  badCredentials: 'Wrong user name or password.',
  nameTaken: 'This user name is taken.',
  emailTaken: 'An account with this e-mail already exists.',
  notAllowed: 'You may not do that.',
  goneComment: 'This comment no longer exists.',
  gone: 'This no longer exists.',
  noUser: 'This account no longer exists.',
  serverTrouble: 'The server had a problem. Please try again later.',
  required: (f) => `${f} is required.`,
  tooShort: (f, n) => `${f} must be at least ${n} characters.`,
  tooLong: (f, n) => `${f} may be at most ${n} characters.`,
  badEmail: 'Please enter a valid e-mail address.',
  awaiting: 'awaiting approval',
  moderation: 'Moderation',
  noPending: 'No comments are awaiting approval.',
  moderationOff: 'Comment moderation is off on this server.',
  changedSinceRead: 'This comment was edited after you opened it. It is shown again: check it once more.',
  approve: 'Approve',
  spam: 'Spam',
  onPost: (p) => `on ${p}`,
  guestComment: 'Comment as a guest',
  guestName: 'Your name',
  guestMark: 'guest',
  edit: 'Edit',
  save: 'Save',
  edited: 'edited',
  editClosed: 'This comment can no longer be edited.',
  ownerPublishes: "Only the blog's owner publishes here.",
  imageHost: 'Pictures must come from an allowed host.',
  guestNameTaken: 'This name belongs to an account.',
  // Why a comment waits, and where it belongs.
  heldLinks: 'held for its links',
  heldReview: 'held for review',
  replyToComment: (id) => `reply to comment ${id}`,
};

const zh = {
  comments: '评论',
  micros: '微博',
  account: '账户',
  articleLikes: '文章点赞',
  like: '点赞',
  liked: '已赞',
  likeTitle: '给这篇文章点赞',
  likeMicro: '给这条微博点赞',
  logInToComment: '登录后发表评论',
  logIn: '登录',
  register: '注册',
  cancel: '取消',
  logOut: '退出',
  signedInAs: '已登录：',
  admin: '管理员',
  userOrEmail: '用户名或邮箱',
  userName: '用户名',
  email: '邮箱',
  password: '密码',
  nickname: '昵称（可选）',
  createAccount: '创建账户',
  writeComment: '写下你的评论…',
  comment: '评论',
  postComment: '发表评论',
  reply: '回复',
  replyTo: (name) => `回复 ${name}`,
  del: '删除',
  reallyDelete: '确定删除？',
  noComments: '还没有评论，来抢沙发吧！',
  newer: '‹ 较新',
  older: '较早 ›',
  pageOf: (p, n) => `第 ${p} / ${n} 页`,
  commentPages: '评论分页',
  deletedUser: '已注销用户',
  newMicro: '有什么新鲜事？',
  tags: '标签，用逗号分隔',
  images: '图片链接',
  isPublic: '公开',
  publish: '发布',
  noMicros: '还没有微博。',
  loadMore: '加载更多',
  prevYear: '上一年',
  nextYear: '下一年',
  months: ['1月', '2月', '3月', '4月', '5月', '6月', '7月', '8月', '9月', '10月', '11月', '12月'],
  weekdays: ['一', '三', '五'],
  less: '少',
  more: '多',
  postsIn: (n, y) => `${y} 年共 ${n} 条`,
  dayCount: (d, n) => `${d}：${n} 条`,
  tapDay: '点按某一天查看当天的微博。',
  hmKeys: '每日微博数。方向键切换日期，回车或空格显示当天的微博。',
  dayShown: (d, n) => `显示 ${d} 的 ${n} 条微博。`,
  dayEmpty: (d) => `${d} 没有公开微博。`,
  dayNotFound: (d, n) => `最近 ${n} 条中没有 ${d} 的公开微博。`,
  showAll: '显示全部',
  loading: '加载中…',
  retry: '重试',
  unreachable: '无法连接评论服务器，请检查网络后重试。',
  unreachableShort: '无法连接服务器。',
  status: (s) => `服务器返回 ${s}。`,
  loginFirst: '请先登录。',
  loginToComment: '请登录后再评论。',
  loginToPublish: '请登录后再发布。',
  loginToLike: '请登录后再点赞。',
  sessionOver: '登录已过期，请重新登录。',
  badCredentials: '用户名或密码错误。',
  nameTaken: '该用户名已被使用。',
  emailTaken: '该邮箱已注册。',
  notAllowed: '没有权限执行此操作。',
  goneComment: '这条评论已不存在。',
  gone: '内容已不存在。',
  noUser: '该账户已不存在。',
  serverTrouble: '服务器出错，请稍后再试。',
  required: (f) => `请填写${f}。`,
  tooShort: (f, n) => `${f}至少需要 ${n} 个字符。`,
  tooLong: (f, n) => `${f}最多 ${n} 个字符。`,
  badEmail: '请输入有效的邮箱地址。',
  awaiting: '等待审核',
  moderation: '评论审核',
  noPending: '没有等待审核的评论。',
  moderationOff: '服务器未开启评论审核。',
  changedSinceRead: '这条评论在你打开后被修改过，现已重新显示，请再看一遍。',
  approve: '通过',
  spam: '垃圾评论',
  onPost: (p) => `文章 ${p}`,
  guestComment: '以访客身份评论',
  guestName: '你的名字',
  guestMark: '访客',
  edit: '编辑',
  save: '保存',
  edited: '已编辑',
  editClosed: '这条评论已过了可编辑的时间。',
  ownerPublishes: '只有博主可以在这里发布。',
  imageHost: '图片必须来自允许的网站。',
  guestNameTaken: '该名字已被注册。',
  heldLinks: '因链接较多待审核',
  heldReview: '待人工审核',
  replyToComment: (id) => `回复评论 ${id}`,
};

const LANGS = { en, zh };

// The server's fixed messages and their words; no prototype, so "constructor" is not one.
const KNOWN = {
  __proto__: null,
  'authorization header is required': 'loginFirst',
  'no token provided': 'loginFirst',
  'invalid authorization header format': 'sessionOver',
  'invalid token format': 'sessionOver',
  'invalid token': 'sessionOver',
  'token has expired': 'sessionOver',
  'invalid credentials': 'badCredentials',
  'username already exists': 'nameTaken',
  'email already exists': 'emailTaken',
  'permission denied': 'notAllowed',
  'admin permission required': 'notAllowed',
  无权修改: 'notAllowed',
  无权删除: 'notAllowed',
  'comment not found': 'goneComment',
  'comment changed since it was read': 'changedSinceRead',
  'not found': 'gone',
  'user not found': 'noUser',
  请登录后再评论: 'loginToComment',
  请登录后再发布: 'loginToPublish',
  请登录后再点赞: 'loginToLike',
  'edit window closed': 'editClosed',
  'only the administrator may publish micro-posts': 'ownerPublishes',
  'image links must point to an allowed host': 'imageHost',
  'nickname is the user name of an account': 'guestNameTaken',
};

// Field names of the validator's lines, as the forms call them.
const FIELDS = {
  __proto__: null,
  Username: 'userName',
  Email: 'email',
  Password: 'password',
  Nickname: 'nickname',
  Content: 'comment',
};
// The server's failures of its own ("failed to ...", "...失败").
const TROUBLE = /^(database error|failed to [a-z ]+|..失败)$/;
const VALIDATION = /^Key: '\w+\.(\w+)' Error:Field validation for '\w+' failed on the '(\w+)' tag$/;
const LIMITS = { 'Username:min': 3, 'Username:max': 50, 'Password:min': 6, 'Password:max': 50, 'Content:max': 2000 };

export function pickLang(requested) {
  const tag = String(requested || (typeof document !== 'undefined' && document.documentElement.lang) || 'en');
  return tag.toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

export function words(lang) {
  const table = LANGS[lang] || en;
  const t = (key, ...args) => {
    const v = table[key] ?? en[key];
    return typeof v === 'function' ? v(...args) : v;
  };
  // One line per failed rule, each translated when known.
  t.server = (message) =>
    String(message)
      .split('\n')
      .map((line) => {
        if (KNOWN[line]) return t(KNOWN[line]);
        if (TROUBLE.test(line)) return t('serverTrouble');
        const m = VALIDATION.exec(line);
        if (!m || !FIELDS[m[1]]) return line;
        const field = t(FIELDS[m[1]]).replace(/[（(].*$/, '').trim();
        const limit = LIMITS[`${m[1]}:${m[2]}`];
        if (m[2] === 'required') return t('required', field);
        if (m[2] === 'email') return t('badEmail');
        if (m[2] === 'min' && limit) return t('tooShort', field, limit);
        if (m[2] === 'max' && limit) return t('tooLong', field, limit);
        return line;
      })
      .join('\n');
  return t;
}
